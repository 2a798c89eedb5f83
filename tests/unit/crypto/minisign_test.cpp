/*
 * Checks the decoding of minisign keys and signatures, and their verification, against files made
 * by the minisign program, which has to be installed. The suite setup makes key pairs "a" and "b"
 * once and signs one message with "a" in the current and the legacy format. The tests only read
 * these files and alter copies in memory, so they can share them in any order. Where it matters,
 * they compare the exact Error and not just the failure.
 */
#include "crypto/minisign.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace morva::minisign;

// Binary mode keeps line endings as they are. A file that cannot be opened reads as empty text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Input comes from /dev/null, so a command that asks a question fails at once and does not hang
// the test run.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command; }

// Two key pairs and signatures made by the minisign program.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("morva-minisign-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const auto d = dir_->string();
    write(*dir_ / "message", "the release manifest\n");
    // -W makes keys without a password, so nothing has to be typed, and -f overwrites files left
    // by an earlier run.
    for (std::string k : {"a", "b"}) run("minisign -G -W -f -p " + d + "/" + k + ".pub -s " + d + "/" + k + ".key");
    run("minisign -S -s " + d + "/a.key -m " + d + "/message -x " + d + "/good.sig -t 'version 1.2.3'");
    // -l asks for the legacy format, which signs the message itself and not its hash.
    run("minisign -S -l -s " + d + "/a.key -m " + d + "/message -x " + d + "/legacy.sig");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // value() throws if the file does not decode, which fails the test that asked for the key.
  static PublicKey key(const std::string& name) { return decode_key(read(*dir_ / (name + ".pub"))).value(); }
  static std::string text(const std::string& name) { return read(*dir_ / name); }

  static inline fs::path* dir_ = nullptr;
};

TEST_F(Minisign, VerifiesAGoodSignatureAndReadsItsTrustedComment) {
  auto sig = decode_signature(text("good.sig"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->trusted_comment, "version 1.2.3");
  auto ok = verify(text("message"), *sig, key("a"));
  // message() here turns an Error into text. It is called only when the expectation fails, so
  // error() is not read on a good result.
  EXPECT_TRUE(ok.has_value()) << message(ok.error());
}

TEST_F(Minisign, ReadsAKeyFromItsLineOrItsWholeFile) {
  std::string file = text("a.pub");
  std::string line = file.substr(file.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  // 2 algorithm bytes, 8 key id bytes and 32 key bytes make 42, or 56 Base64 characters.
  ASSERT_EQ(line.size(), 56u);
  EXPECT_EQ(decode_key(line), decode_key(file));
  // The release settings carry the whole file in Base64.
  auto unwrapped = morva::base64::decode(morva::base64::encode(file)).value();
  EXPECT_EQ(decode_key(std::string(unwrapped.begin(), unwrapped.end())), decode_key(file));
}

TEST_F(Minisign, RefusesEveryAlteration) {
  auto good = decode_signature(text("good.sig")).value();
  auto edited_comment = good;
  edited_comment.trusted_comment = "version 9.9.9";
  // Another key that claims the signer's key id still has to produce the signature.
  auto impostor = key("b");
  // With the id copied, the id comparison passes and the refusal has to come from the signature
  // check.
  impostor.key_id = key("a").key_id;
  // The expected errors tell the checks apart. An edited trusted comment leaves the signature of
  // the message intact, so only the global signature, which also covers that comment, can catch
  // it.
  const struct {
    const char* what;
    std::string message;
    Signature sig;
    PublicKey key;
    Error error;
  } cases[] = {
      {"other key", text("message"), good, key("b"), Error::key_id_mismatch},
      {"other key, same id", text("message"), good, impostor, Error::signature_invalid},
      {"edited message", text("message") + " ", good, key("a"), Error::signature_invalid},
      {"edited trusted comment", text("message"), edited_comment, key("a"), Error::global_signature_invalid},
      {"legacy signature", text("message"), decode_signature(text("legacy.sig")).value(), key("a"),
       Error::legacy_signature_refused},
  };
  for (const auto& c : cases) {
    auto result = verify(c.message, c.sig, c.key);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << message(result.error());
  }
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
  const std::string good = text("good.sig");
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature; the indexes below rely on this order.
  auto lines = [&] {
    std::vector<std::string> out;
    std::stringstream s(good);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> ls) {
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
  };
  auto with = [&](std::size_t i, std::string replaced) {
    auto copy = lines;
    copy[i] = std::move(replaced);
    return join(copy);
  };
  // Same signature, unknown algorithm id: decodes, but verify refuses it.
  auto sig_bytes = morva::base64::decode(lines[1]).value();
  // The decoded line starts with the two-byte algorithm id, so this changes the id and leaves the
  // key id and signature bytes alone.
  sig_bytes[0] = 'X';
  auto unknown_algorithm = decode_signature(with(1, morva::base64::encode(sig_bytes)));
  ASSERT_TRUE(unknown_algorithm.has_value());
  EXPECT_EQ(verify(text("message"), *unknown_algorithm, key("a")).error(), Error::malformed_signature);

  // A signature line is 74 bytes, or 100 Base64 characters. Dropping one character breaks its
  // length, adding "AAAA" gives three bytes too many, and replacing the last one with "!" keeps
  // the length but is not Base64.
  const std::string cases[] = {
      "",
      "\n\n\n\n",
      join({lines[0], lines[1], lines[2]}),
      good + "extra\n",
      with(0, "comment: x"),
      with(2, "trusted: x"),
      with(1, lines[1].substr(1)),
      with(1, lines[1] + "AAAA"),
      with(1, lines[1].substr(0, 99) + "!"),
      with(3, lines[3].substr(0, 84)),  // 63 bytes
      with(2, "trusted comment: " + std::string(5000, 'x')),
      std::string(1 << 20, '\n'),
      good.substr(0, good.size() / 2),
  };
  for (const auto& c : cases) {
    auto sig = decode_signature(c);
    EXPECT_FALSE(sig.has_value()) << c.substr(0, 200);
    if (!sig) {
      EXPECT_EQ(sig.error(), Error::malformed_signature);
    }
  }
  // A CRLF copy of the file is the same signature.
  std::string crlf;
  // The carriage return must not end up in the trusted comment: the global signature covers that
  // text, so verify would fail even though the file decodes.
  for (auto& l : lines) crlf += l + "\r\n";
  ASSERT_TRUE(decode_signature(crlf).has_value());
  EXPECT_TRUE(verify(text("message"), *decode_signature(crlf), key("a")).has_value());
}

TEST_F(Minisign, RefusesMalformedKeys) {
  std::string file = text("a.pub");
  std::string line = file.substr(file.find('\n') + 1, 56);
  auto bytes = morva::base64::decode(line).value();
  bytes[1] = 'D';  // "ED" is a signature algorithm, not a key's
  // Among these, 56 exclamation marks have the right length but the wrong alphabet, and "comment"
  // lacks the "untrusted comment:" start of a real first line.
  const std::string cases[] = {
      "",
      line.substr(1),
      line + "A",
      morva::base64::encode(bytes),
      "comment\n" + line + "\n",
      file + line + "\n",
      std::string(56, '!'),
  };
  for (const auto& c : cases) {
    auto k = decode_key(c);
    EXPECT_FALSE(k.has_value()) << c;
    if (!k) {
      EXPECT_EQ(k.error(), Error::malformed_key);
    }
  }
}

}  // namespace
