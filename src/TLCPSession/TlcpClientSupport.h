// The set-up steps of a TLCP client, on the project's TLCP engine: the suite
// setting, the server-certificate diagnostics, the installation of the
// signing and encryption pairs with their match test, the TCP connect and the
// one-directional close. Diagnostics go to standard error, not to the log.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tlcp/Tlcp.h"

// Bounds of a connection attempt: the server's host-name look-up with the TCP
// connect, then the whole handshake.
constexpr std::chrono::milliseconds TLCP_CONNECT_TIMEOUT{30000};
constexpr std::chrono::milliseconds TLCP_HANDSHAKE_TIMEOUT{30000};

// Prepares the diagnostics stream once per process; true when it is usable.
bool tlcp_client_app_init();

// Applies (name, value) settings to the context; only "-cipher" is known.
bool tlcp_client_config_ctx(const std::vector<std::pair<std::string, std::string>> &args,
                            tlcp::Context &ctx);

// Writes the chain diagnostics of one certificate; answers ok unchanged.
int tlcp_client_verify_callback(int ok, X509 *cert, int depth, int error);

// Installs a pair; false (and a line on standard error) when the key is not
// the certificate's or the pair is refused. No certificate: true, nothing done.
bool tlcp_client_set_sign_cert_key(tlcp::Context &ctx, X509 *cert, EVP_PKEY *key);
bool tlcp_client_set_enc_cert_key(tlcp::Context &ctx, X509 *cert, EVP_PKEY *key);

// A connected, blocking TCP socket to host:port (each address in turn), or -1
// with errno set and the reason on standard error; the look-up and the connect
// end within TLCP_CONNECT_TIMEOUT.
bool tlcp_client_init_client(int *sock, const std::string &host, const std::string &port);

// Empties the library's error queue of this thread, writing it to stream when given.
void tlcp_client_print_errors(FILE *stream);

// Sends the close alert without waiting for the server's; the last result.
int tlcp_client_ssl_shutdown(tlcp::Connection &ssl, int fd);
