// Writes url_fixtures.json beside this script: what Node's URL makes of each input below.
// Run with `node tests/unit/net/gen_url_fixtures.mjs` after changing the list, and check in the
// result. url_test.cpp compares the parser with every entry.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const TOKEN_A = 'AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcd';  // 42 bytes
const FLOW = TOKEN_A + 'e';                                      // 43 bytes
const CODE = 'Zz9_-'.repeat(8) + 'xyz';                          // 43 bytes

// [input] or [input, base]
const cases = [
  // In-app pages and what a webview may ask to navigate to.
  ['about:blank'], ['about:srcdoc'], ['ABOUT:blank'], ['about:Blank'], ['about:blank#top'],
  ['about:blank?x=1'], ['about:config'], ['about:'], ['about:/blank'], ['about://blank'],
  ['blob:app://localhost/3b1f-44'], ['blob:app://localhost/'], ['blob:app://localhost'],
  ['blob:http://app.localhost/3b1f'], ['blob:https://app.localhost/3b1f'],
  ['blob:https://app.localhost:443/3b1f'], ['blob:https://APP.localhost/3b1f'],
  ['blob:https://evil.example/3b1f'], ['blob:http://localhost:3100/x'], ['blob:null/x'],
  ['blob:'], ['BLOB:https://a.example/x'], ['blob:ws://a.example/x'], ['blob:file:///x'],
  ['blob:app://localhost.evil/x'], ['blob:app://localhost@evil/x'], ['blob:https://a.example:8443/x'],
  ['app://localhost'], ['app://localhost/'], ['app://localhost/index.html'], ['app://LOCALHOST/x'],
  ['app://localhost:8080/'], ['app://localhost:80/'], ['app://user@localhost/'], ['app:/localhost'],
  ['app:localhost'], ['app://localhost/a/../b'], ['app://localhost/%2e%2e/etc'],
  ['http://app.localhost/'], ['https://app.localhost/'], ['https://APP.LocalHost/docs'],
  ['https://app.localhost:443/'], ['https://app.localhost:8443/'], ['http://app.localhost:80/'],
  ['http://app.localhost:8080/'], ['http://localhost:3100/'], ['http://localhost:3100'],
  ['http://localhost:3100/a?b#c'],

  // Outside links.
  ['https://example.com'], ['HTTPS://EXAMPLE.COM/Path?Q#F'], ['https://Example.com:443/'],
  ['http://example.com:80/'], ['http://example.com:8080/'], ['https://example.com:0/'],
  ['https://example.com:65535/'], ['https://example.com:65536/'], ['https://example.com:00443/'],
  ['https://example.com:0000000000080/'], ['https://example.com:-1/'], ['https://example.com:8a/'],
  ['https://example.com:/'], ['https://example.com:'], ['http://example.com:443/'],
  ['https://example.com/a b'], ['https://example.com?x'], ['https://example.com#x'],
  ['mailto:'], ['mailto:a@b.example'], ['mailto:?subject=x'], ['mailto:a@b.example?subject=Hi%20there'],
  ['MAILTO:A@B.EXAMPLE'], ['mailto:a@b.example?subject=hi there'], ['mailto:#x'], ['mailto:/x'],
  ['mailto://x'], ['tel:'], ['tel:+15551234'], ['tel:+1 555 1234'], ['tel:#x'], ['tel:?x'],
  ['tel:+1-555-1234;ext=2'],

  // Refused schemes.
  ['file:///etc/passwd'], ['file://localhost/etc'], ['file://LOCALHOST/etc'], ['file://host/share'],
  ['file://HOST/share'], ['file:/x'], ['file:x'], ['file:C:/x'], ['file:///C:/a/../..'],
  ['file://C:/x'], ['file:///C|/x'], ['file:..'], ['file:'], ['file://'], ['file:///'],
  ['file:\\\\host\\share'], ['file://1.2.3.4/x'], ['file://host:1/x'], ['file://[::1]/x'],
  ['file:///C:/x/../../y'], ['file:/C|/'], ['file://localhost/C:/x/..'], ['file:?q#f'],
  ['javascript:alert(1)'], ['JavaScript:alert(document.cookie)'], ['javascript://comment%0Aalert(1)'],
  ['javascript:\nalert(1)'], ['java\tscript:alert(1)'], ['javascript:alert("x")'],
  ['data:text/html,<script>alert(1)</script>'], ['data:,Hello%2C%20World!'],
  ['data:text/plain;base64,SGVsbG8='], ['data:text/html,a #x'], ['data:text/html,a ?x'],
  ['ftp://ftp.example.com/file'], ['ftp://ftp.example.com:21/'], ['ftp://a:22/'],
  ['ws://example.com:80/socket'], ['wss://x.example:443/'], ['ws://a.example:81'], ['wss://a?b'],

  // Deep links onto the product's web hosts.
  ['https://drov.app/join'], ['https://drov.app/join/'], ['https://drov.app/join//'],
  ['https://drov.app/invite/space/?x=1#top'], ['https://drov.app/join?'], ['https://drov.app/join#'],
  ['https://drov.app:8443/join'], ['https://user@drov.app/join'], ['https://:pw@drov.app/join'],
  ['http://drov.app/join'], ['https://drov.app/Join'], ['https://drov.app/'], ['https://DROV.APP/join'],
  ['https://drov.app:443/join'], ['https://drov.app/join?a=`b`'], ['https://drov.app/join?a=\\b'],
  ['https://drov.app/join#a`b'], ['https://drov.app/join#a\\b'], ['https://drov.app/join?q="x"'],
  ['https://drov.app/join?q=<x>'], ["https://drov.app/join?q='x'"], ['https://drov.app/join?q={x}|^'],
  ['https://drov.app/join#"<>{}|^ '], ['https://drov.app/join?%zz=%'], ['https://drov.app/join?a=é'],
  ['https://drov.app/join#é'], ['https://drov.app/join/x'], ['https://drov.app/jo%69n'],
  ['https://drov.app/join/..'], ['https://drov.app\\join'], ['https:drov.app/join'],
  ['https:/drov.app/join'], ['https:///drov.app/join'], ['https://drov.app./join'],
  ['https://drov.app/link?x=1&y=2#a?b#c'], ['https://drov.app/devices/add/'],

  // Document links.
  ['morva://docs'], ['morva://docs/'], ['morva://sheets?id=spc_a1'], ['morva://books?id=spc%5Fx'],
  ['morva:docs'], ['morva://Docs'], ['morva://files'], ['morva://docs/page'],
  ['morva://docs?id=spc_a&x=1'], ['morva://docs?id=spc_a#frag'], ['morva://user:pw@docs:99/?id=spc_a#x'],
  ['morva://docs?id=spc_a+b'], ['morva://docs/?id=a%20b'], ['morva://do cs/'], ['morva://docs%20x/'],
  ['morva://[::1]/'], ['morva://docs:99999/'], ['morva://docs:abc/'], ['MORVA://docs'],
  ['morva://docs?'], ['morva://docs#'], ['morva://docs?id=spc_a&&'], ['morva://docs//'],
  ['morva:///docs'], ['morva://docs/.'], ['morva://docs/..'], ['morva://docs?id=<x>'],
  ["morva://docs?id='x'"], ['morva://docs\\x'], ['morva://dö/'], ['morva://d%C3%B6/'],

  // Sign-in returns.
  [`inc.drov.morva:/auth/identity?flow=${FLOW}&code=${CODE}`],
  [`inc.drov.morva:/auth/identity?code=${CODE}&flow=${FLOW}`],
  [`inc.drov.morva:///auth/identity?flow=${FLOW}&code=${CODE}`],
  [`inc.drov.morva://auth/identity?flow=${FLOW}&code=${CODE}`],
  [`INC.DROV.MORVA:/auth/identity?flow=${FLOW}&code=${CODE}`],
  [`inc.drov.morva:/auth/identity?flow=${FLOW}&code=${CODE}#`],
  [`inc.drov.morva:/auth/identity/?flow=${FLOW}&code=${CODE}`],
  [`inc.drov.morva:auth/identity?flow=${FLOW}&code=${CODE}`],
  ['inc.drov.morva:/auth/../auth/identity?flow=a'], ['inc.drov.morva:/auth/%2e%2e/auth/identity'],
  ['inc.drov.morva:/auth/./identity'], ['inc.drov.morva://host:1/auth/identity'],
  ['inc.drov.morva://:1/auth/identity'], ['inc.drov.morva://@/auth/identity'],
  ['inc.drov.morva://u@h/auth/identity'], ['inc.drov.morva:/auth/identity?flow=a+b&code=c%2Bd'],
  ['inc.drov.morva:\\auth\\identity'], ['inc.drov.morva:/auth//identity'],
  [`http://127.0.0.1:53211/auth/identity?flow=${FLOW}&code=${CODE}`],
  ['http://127.0.0.1/auth/identity'], ['http://127.0.0.1:80/auth/identity'],
  ['http://localhost:53211/auth/identity'], ['https://127.0.0.1:53211/auth/identity'],
  ['http://127.1:53211/'], ['http://0x7f.0.0.1:53211/'], ['http://2130706433:53211/'],
  ['http://0177.0.0.1/'], ['http://127.0.0.1./'], ['http://127.0.0.1:053211/auth/identity'],
  ['http://[::1]:53211/'], ['http://127.0.0.1:53211/auth/identity?flow=a+b&code=c%2Bd'],
  ['http://127.0.0.1:53211/auth/identity?flow=%41&code=%zz'], ['http://127.0.0.1:53211?x'],
  ['http://u:p@127.0.0.1:53211/auth/identity'], ['http://127.0.0.1:53211/auth/identity#'],
  ['http://127.0.0.1:65536/'], ['http://127.0.0.1:53211/auth/identity/../identity'],

  // IPv4 forms.
  ['http://0x7f000001/'], ['http://0/'], ['http://1.2.3/'], ['http://1.2/'], ['http://4294967295/'],
  ['http://4294967296/'], ['http://1.2.3.4.5/'], ['http://1.2.3.256/'], ['http://1.2.65535/'],
  ['http://1.2.65536/'], ['http://1.16777215/'], ['http://1.16777216/'], ['http://256.0.0.1/'],
  ['http://0x100.0.0.1/'], ['http://09.0.0.1/'], ['http://1.2.3.4./'], ['http://1.2.3.4../'],
  ['http://foo.09/'], ['http://foo.0x/'], ['http://foo.1a/'], ['http://foo.0x1g/'], ['http://a.b.c.123/'],
  ['http://0x.0x.0/'], ['http://%31%32%37.0.0.1/'], ['http://1.2.3.4%2e/'], ['http://.1/'],
  ['http://1..2/'], ['http://0X7F.1/'], ['http://00000000000000000000000000000000001/'],
  ['http://0x00000000000000000000000000000000001/'], ['http://999999999999999999999/'],
  ['http://1.2.3.08/'], ['http://1.2.3.0x/'], ['http://1.2.3.4x/'], ['http://x1.2.3.4/'],
  ['http://1.2.3.4.x/'], ['http://123456789012/'], ['http://10.0.0.1:8080/'], ['ws://0x7f.1/'],
  ['foo://1.2.3/'], ['foo://0x7f000001/'],

  // IPv6 forms.
  ['http://[::1]/'], ['http://[0:0:0:0:0:0:0:1]/'], ['http://[1:0:0:2::3:0]/'], ['http://[1::2:0:0:0]/'],
  ['http://[1:0:0:2:0:0:0:3]/'], ['http://[::ffff:127.0.0.1]/'], ['http://[::127.0.0.1]/'],
  ['http://[1:2:3:4:5:6:7:8]/'], ['http://[1:2:3:4:5:6:7:8:9]/'], ['http://[1::2::3]/'],
  ['http://[::1/'], ['http://[:1]/'], ['http://[1:]/'], ['http://[::1.2.3]/'], ['http://[::1.2.3.4.5]/'],
  ['http://[::01.2.3.4]/'], ['http://[::1.2.3.256]/'], ['http://[FFFF::ABCD]/'], ['http://[0::0]/'],
  ['http://[::]/'], ['http://[1:0::]/'], ['http://[12345::]/'], ['http://[::1]:8080/'],
  ['http://[::1%25eth0]/'], ['http://[::g]/'], ['http://[1:2:3:4:5:6:1.2.3.4]/'],
  ['http://[1:2:3:4:5:6:7:1.2.3.4]/'], ['http://[::1.2.3.4x]/'], ['http://[::.1.2.3]/'],
  ['http://[1:2:3:4:5:6:7::]/'], ['http://[::2:3:4:5:6:7:8]/'], ['http://[0:0:1:0:0:1:0:0]/'],
  ['http://[::1]x/'], ['http://[::1]:/'], ['http://[]/'], ['http://[/'], ['http://]/'],
  ['http://a[::1]/'], ['http://[::1]]/'], ['http://[0001:0002::0003]/'], ['http://[::1.2.3.4]:80/'],
  ['http://[::%31]/'], ['http://[::1.2.3.04]/'], ['http://[::1.2.3.0]/'], ['foo://[::1]/'],
  ['foo://[1::]:5/'], ['foo://[x]/'],

  // Userinfo.
  ['http://user:pass@host/'], ['http://user@host/'], ['http://:pass@host/'], ['http://:@host/'],
  ['http://@host/'], ['http://user@/'], ['http://a@b@c/'], ['http://a:b:c@d/'], ['http://us er:p@ss@host/'],
  ['http://ü@host/'], ['http://user%40x:p%3A@host/'], ['http://a/b@c'], ['http://user:pass@/'],
  ['http://[user]@host/'], ['http://u;=|^:p/@host/'], ['http://u\\@host/'], ['foo://u\\@host/'],
  ['http://u?@host/'], ['http://u#@host/'], ['http://a:b@c:1/'], ['foo://user:pw@host/'],
  ['foo://@host/'], ['foo://user@/'], ['http://%00@h/'], ['http://u"<>`{}@h/'],

  // Dot segments.
  ['http://a/b/c/./../../g'], ['http://a/./'], ['http://a/../'], ['http://a/b/..'], ['http://a/b/%2e'],
  ['http://a/b/%2E%2e/c'], ['http://a/b/.%2E/c'], ['http://a/b/%2e./c'], ['http://a/b/..%2f/c'],
  ['http://a/.../'], ['http://a/b/c/..?q'], ['http://a/b/c/.#f'], ['http://a/b/c/..\\d'],
  ['foo://a/b/../c'], ['foo:/a/../..//b'], ['morva:/./x'], ['web+x:/.//not-a-host/'], ['foo:/..//'],
  ['foo:/a/..//'], ['foo:///..//x'], ['foo://h/..//x'], ['http://a/%2e%2e%2f'], ['http://a/b/.%2e%2e'],
  ['http://a/b/./.'], ['http://a/b/c/../../../../..'], ['foo:a/../b'], ['foo:/.'], ['foo:/./'],
  ['foo://h/..'], ['foo://h/%2e%2E'], ['foo://h/..?q'], ['foo://h/a/../..#f'], ['foo:/..'],
  ['foo:/a/../..'], ['foo://h/a/..'], ['foo://h/.'], ['foo://h/../'],

  // Percent-encoding.
  ['http://a/ b'], ['http://a/"<>`{}|\\^'], ['http://a/?q="<>`{}\'|^ '], ['http://a/#"<>`{}|^ \''],
  ['http://a/%zz%'], ['http://a/é?é#é'], ['foo:é'], ['foo://a/é'], ['foo://a/?\'é'],
  ['http://a/\u0000x?\u0001#\u007f'], ['  http://a/  '], ['\thttp://a\n/b\r'], ['http://a/%00'],
  ['foo://h/?\'q\''], ['http://a/?a=b&c=d+e'], ['http://a/😀?😀#😀'], ['http://a/\u00a0'],
  ['\u0000\u001f http://a/ \u0001'], ['http://a/?#'], ['http://a/??##'], ['http://a/%2F%3F%23'],
  ['http://a/[]@!$&()*+,;=:~'], ['foo:[]<>"`{}| \\'], ['foo://h/ "<>`{}'], ['http://a/\u2028'],
  ['http://a/%'], ['http://a/%4'], ['http://a/%41'], ['foo:%'], ['foo:\u0000x'],

  // Hosts.
  ['http://A.COM./'], ['http://a..b/'], ['http://_foo_.com/'], ['http://-a-.com/'], ['http://a~b/'],
  ['http://a*b/'], ["http://a'b/"], ['http://a!$&()+,;=b/'], ['http://a b/'], ['http://a<b/'],
  ['http://a%20b/'], ['http://a%/'], ['http://a^b/'], ['http://a|b/'], ['http://%41.com/'],
  ['http://%zz/'], ['http://a%2Fb/'], ['http://a%00/'], ['http://a%7F/'], ['http://a\u007fb/'],
  ['http://a%25b/'], ['http://%2e/'], ['http://./'], ['http://../'], ['http://a.b.c.d.e.f/'],
  ['http://EXAMPLE.com:8080/'], ['http:\\\\a\\b'], ['HTTP://A/B'], ['http://a\\b'],
  ['http://a/b\\c'], ['foo://a b/'], ['foo://a<b/'], ['foo://a%20b/'], ['foo://A/'],
  ['foo://a%/'], ['foo://a^b/'], ['foo://a%00b/'], ['foo://ä/'], ['foo://a\u007fb/'],
  ['foo://a:0x/'], ['sc://a?b#c'], ['sc://:/'], ['sc://x:/'], ['sc://x:0/'], ['sc://x:65536/'],
  ['http://localhost/'], ['http://LOCALHOST:80/'], ['http://a:1:2/'], ['http://a:b@c:d/'],
  ['http://a:/'], ['http://a:00/'],

  // Internationalised domain names.
  ['http://exämple.com/'], ['https://xn--nxasmq6b.com/'], ['http://%C3%A4.com/'], ['http://XN--abc.com/'],
  ['http://a.xn--p1ai/'], ['http://ÄBC.com/'], ['http://ｅｘａｍｐｌｅ.com/'], ['http://a\u00ad.com/'],
  ['http://faß.de/'], ['http://%E2%80%8B/'], ['file://exämple/x'], ['wss://ä/'], ['http://xn--/'],
  ['http://a.xn--a/'], ['http://a%C3%28/'], ['http://%FF/'],
  ['https://münchen.de/'], ['https://MÜNCHEN.DE/'], ['https://xn--mnchen-3ya.de/'], ['https://XN--MNCHEN-3YA.DE/'],
  ['https://Xn--Mnchen-3ya.de/'], ['https://m%C3%BCnchen.de/'], ['https://user:pw@münchen.de:8443/ü?ü#ü'],
  ['https://münchen.xn--mnchen-3ya.de./'], ['wss://日本語.jp/'], ['https://xn--wgv71a119e.jp/'],
  ['https://ドメイン名例.jp/'], ['http://a..münchen.de/'], ['http://.münchen.de/'], ['http://münchen../'],
  ['http://a-.münchen.de/'], ['http://-a.münchen.de/'], ['http://ab--c.münchen.de/'],
  [`http://${'a'.repeat(64)}.münchen.de/`], [`http://münchen${'.a'.repeat(130)}/`],
  ['foo://münchen.de/'], ['file://münchen/x'], ['/x', 'https://münchen.de/a'], ['//münchen.de/x', 'https://a/'],
  // "xn--" labels are decoded and checked.
  ['http://xn--a.com/'], ['http://xn--.com/'], ['http://xn--abc.com/'], ['http://xn--ñ.com/'],
  ['http://xn--xn--a.com/'], ['http://xn--zca.com/'], ['http://xn--ZCA.com/'], ['http://xn--a-wbb.com/'],
  ['http://xn--a-xbb.com/'], ['http://xn--wca.com/'], ['http://xn--kba.com/'], ['http://xn--ab-m1t.com/'],
  ['http://xn---a-wka.de/'], ['http://xn--mnchen-3yb.de/'], ['http://xn--bfa.com/'],
  // Mapping: full stops and fullwidth forms, ignored code points, case, compatibility forms.
  ['http://ｅｘａｍｐｌｅ．ｃｏｍ/'], ['http://example。com/'], ['http://x｡y/'], ['http://１２７．０．０．１/'],
  ['http://0x７f.1/'], ['http://ex\u00adample.com/'], ['http://\u00ad/'], ['http://a.\u00ad.b/'],
  ['http://\ufeffü.com/'], ['http://ü\u200b.com/'], ['http://ΣΑΣ.com/'], ['http://ς.gr/'], ['http://xn--3xa.gr/'],
  ['http://ẞ.de/'], ['http://İ.com/'], ['http://Ⅷ.com/'], ['http://Ⓐ.ü/'], ['http://a\u0301.com/'],
  ['http://\u0301a.com/'], ['http://ü\uff1ab/'], ['http://ü℀.com/'], ['http://ü b.com/'], ['http://⒈.com/'],
  ['http://\u0378.com/'], ['http://ü\ue000.com/'],
  // Mixed scripts.
  ['https://pаypal.com/'], ['https://münchen-日本.de/'], ['https://bücher.рф/'],
  // Joiners: kept (nontransitional) only after a virama.
  ['http://a\u200db.com/'], ['http://a\u200cb.com/'], ['http://\u0915\u094d\u200d\u0937.com/'],
  ['http://\u0915\u094d\u200c\u0937.com/'],
  // Right-to-left labels.
  ['https://עברית.com/'], ['https://عربي.com/'], ['https://\u05d01.com/'], ['https://\u05d0\u0308.com/'],
  ['https://www.\u0644\u0627.com/'], ['https://\u0660\u06f0.com/'], ['https://a\u05d0.com/'],
  ['https://1\u05d0.com/'], ['https://a\u0661.com/'], ['https://\u0661.com/'], ['https://\u0627\u0661.com/'],
  ['https://\u06271\u0661.com/'], ['https://\u0627\u06f1\u0661.com/'], ['https://\u06271.com/'],
  // Where IDNA2008 is stricter than UTS 46.
  ['http://☃.net/'], ['http://xn--n3h.net/'], ['http://-münchen.de/'], ['http://mü--nchen.de/'],
  ['http://ü*b.com/'], [`http://${'ü'.repeat(70)}.de/`], ['http://xn--ss-.de/'],

  // Not URLs, or broken ones.
  [''], [' '], ['http://'], ['http:///'], ['http://:80/'], ['http://a:99999/'], [':foo'],
  ['1http://a/'], ['ht!tp://a/'], ['//a/b'], ['/a'], ['a'], ['a:'], ['a:/'], ['a://'], ['-a:b'],
  ['a+b.c-d:x'], ['http:'], ['https:'], ['http:/'], ['https://'], ['ws:'], ['file'], ['?x'], ['#x'],
  ['http://a/\u0000'], ['\u0001'], ['http://?'], ['http://#'], ['http://a@'], ['http://@'],
  ['http://a:b@'], ['http://[::1]@a/'],

  // Relative references (the RFC 3986 examples, and some more).
  ...[
    'g:h', 'g', './g', 'g/', '/g', '//g', '?y', 'g?y', '#s', 'g#s', 'g?y#s', ';x', 'g;x', 'g;x?y#s',
    '', '.', './', '..', '../', '../g', '../..', '../../', '../../g', '../../../g', '../../../../g',
    '/./g', '/../g', 'g.', '.g', 'g..', '..g', './../g', './g/.', 'g/./h', 'g/../h', 'g;x=1/./y',
    'g;x=1/../y', 'g?y/./x', 'g?y/../x', 'g#s/./x', 'g#s/../x', 'http:g', 'http:', 'http:/g',
    'https:g', 'ftp:/x', '\\g', '\\\\server\\x', '//g:8080/x', '///g', 'HTTP:g', ' g ', '%2e/g',
    '%2e%2e/g', 'mailto:x', 'about:blank', '//', '//@/', '//a@b/', 'g?é', '..\\..\\g',
  ].map((input) => [input, 'http://a/b/c/d;p?q']),
  ...['c', '/x', '?id=1', '#f', '//sheets/', '', '..', '../..', './c/../d', '\\x', 'morva:x', 'morva:/x']
    .map((input) => [input, 'morva://docs/a/b']),
  ['#x', 'about:blank'], ['x', 'about:blank'], ['', 'about:blank'], ['?x', 'about:blank'],
  ['x#f', 'about:blank'], ['?x#', 'about:blank'], ['/#a', 'about:blank'],
  ['#f', 'mailto:a@b'], ['f', 'mailto:a@b'], ['#f', 'data:text/plain,x?y#z'],
  ...['..', '/x', 'D:/y', 'x', '//host/x', '?q', '#f', '', '/', 'file:y', '\\\\x', 'C|', '//C:/x', '/D:',
    '..\\..\\..\\z', 'file:/', 'file:?q', '/C|/', 'D|x', '//', '///', 'E:']
    .map((input) => [input, 'file:///C:/dir/file']),
  ...['/c', '..', 'd', '//other/d', '', '?q'].map((input) => [input, 'file://host/a/b']),
  ...['../r', '/s', '?q', '#h', '//other/x', 'r', ''].map((input) => [input, 'app://localhost/p/q']),
  ['blob:app://localhost/abc', 'https://app.localhost/index.html'],
  ['/auth/identity?flow=a&code=b', 'http://127.0.0.1:53211'],
  ['inc.drov.morva:/auth/identity?flow=a', 'http://127.0.0.1:53211/'],
  ['x', 'foo://h'], ['x', 'foo:/'], ['x', 'foo:///'], ['/x', 'foo:'], ['?x', 'foo:'],
  ['//x', 'foo:/a'], ['..//y', 'foo:/a/b'], ['../..//y', 'foo:/a/b'],
  ['x', 'http://[::1]:8080/a/b'], ['x', 'https://u:p@h:99/a?q#f'], ['#', 'https://u:p@h:99/a?q#f'],
  ['?', 'https://u:p@h:99/a?q#f'],
];

const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash', 'origin'];

const fixtures = cases.map(([input, base]) => {
  const entry = base === undefined ? { input } : { input, base };
  let url;
  try {
    url = new URL(input, base);
  } catch {
    return { ...entry, failure: true };
  }
  for (const field of fields) entry[field] = url[field];
  return entry;
});

const out = join(dirname(fileURLToPath(import.meta.url)), 'url_fixtures.json');
writeFileSync(out, `[\n${fixtures.map((f) => `  ${JSON.stringify(f)}`).join(',\n')}\n]\n`);
console.log(`${fixtures.length} fixtures written to ${out} (node ${process.version})`);
