"""Loopback peers for tests: a test CA, an HTTP/HTTPS server, and minisign signing.

Standard library only, plus the `openssl` and `minisign` programs."""
