// TLS for a relay in the .exe: Schannel, the system's own TLS (the one WinHTTP speaks through),
// driven over the relay's own socket. WinHTTP itself cannot carry a source connection: it sends
// a request's body only after its head without reading the server's answer in between, so a
// refused password would show only as a broken upload, and its waits are its own, not the
// relay's deadlines. Here every read and write keeps the caller's deadline, as on Linux.
//
// The certificate is checked before a byte of the request goes out: its chain must end at an
// authority Windows trusts and it must be made out for the host (CertVerifyCertificateChainPolicy,
// as WinHTTP checks). secur32.dll and crypt32.dll come from the system directory (system_dll.hpp).
#include "platform/tls_stream.hpp"

#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/windows/system_dll.hpp"
#include "platform/windows/wide.hpp"

namespace cuewire::platform {
namespace {

struct SchannelApi {
  PSecurityFunctionTableW sspi = nullptr;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain = nullptr;
  decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy = nullptr;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
  bool complete() const {
    return sspi != nullptr && CertGetCertificateChain != nullptr && CertVerifyCertificateChainPolicy != nullptr &&
           CertFreeCertificateChain != nullptr && CertFreeCertificateContext != nullptr;
  }
};

const SchannelApi& schannel() {
  static const SchannelApi api = [] {
    SchannelApi a;
    if (const auto init = dllFunction<INIT_SECURITY_INTERFACE_W>(systemDll(L"secur32.dll"), "InitSecurityInterfaceW")) {
      a.sspi = init();
    }
    const HMODULE crypt = systemDll(L"crypt32.dll");
    a.CertGetCertificateChain = dllFunction<decltype(a.CertGetCertificateChain)>(crypt, "CertGetCertificateChain");
    a.CertVerifyCertificateChainPolicy =
        dllFunction<decltype(a.CertVerifyCertificateChainPolicy)>(crypt, "CertVerifyCertificateChainPolicy");
    a.CertFreeCertificateChain = dllFunction<decltype(a.CertFreeCertificateChain)>(crypt, "CertFreeCertificateChain");
    a.CertFreeCertificateContext =
        dllFunction<decltype(a.CertFreeCertificateContext)>(crypt, "CertFreeCertificateContext");
    return a;
  }();
  return api;
}

std::string hex(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

// Why a certificate was refused, in words for the common cases.
std::string refusal(DWORD error) {
  switch (error) {
  case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
  case static_cast<DWORD>(CERT_E_CHAINING):
    return "not signed by an authority Windows trusts";
  case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
    return "made out for another name";
  case static_cast<DWORD>(CERT_E_EXPIRED):
    return "expired or not yet valid";
  case static_cast<DWORD>(CERT_E_WRONG_USAGE):
    return "not for a server";
  case static_cast<DWORD>(CRYPT_E_REVOKED):
    return "revoked";
  default:
    return "error " + hex(error);
  }
}

// A record is at most 16 KiB of data and its framing: a server that sends more without ending
// one speaks no TLS.
constexpr std::size_t kMaxUndecryptedBytes = 64 * 1024;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

using Socket = asio::ip::tcp::socket::native_handle_type;

io::Error socketFailure(int code) {
  return {io::ErrorKind::failed, "the connection failed: " + systemErrorText(static_cast<unsigned long>(code))};
}

class SchannelStream final : public TlsStream {
public:
  explicit SchannelStream(Socket socket) : socket_(socket) {}
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;
  ~SchannelStream() override {
    if (haveContext_) {
      schannel().sspi->DeleteSecurityContext(&context_);
    }
    if (haveCredentials_) {
      schannel().sspi->FreeCredentialsHandle(&credentials_);
    }
  }

  std::expected<void, std::string> handshake(const std::string& host, net::Clock::time_point deadline) {
    const auto& sspi = *schannel().sspi;
    SCHANNEL_CRED wanted{};
    wanted.dwVersion = SCHANNEL_CRED_VERSION;
    wanted.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The certificate is checked below, by the chain policy, before anything is sent.
    wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    if (const SECURITY_STATUS s =
            sspi.AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           &wanted, nullptr, nullptr, &credentials_, nullptr);
        s != SEC_E_OK) {
      return std::unexpected("no TLS credentials from Schannel: " + hex(static_cast<unsigned long>(s)));
    }
    haveCredentials_ = true;
    std::wstring target = widen(host);
    for (;;) {
      SecBuffer in[2] = {{static_cast<ULONG>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
      ULONG got = 0;
      const SECURITY_STATUS s = sspi.InitializeSecurityContextW(
          &credentials_, haveContext_ ? &context_ : nullptr, target.data(), kContextFlags, 0, 0,
          haveContext_ ? &inDesc : nullptr, 0, &context_, &outDesc, &got, nullptr);
      if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
        haveContext_ = true;
      }
      if (out[0].pvBuffer != nullptr) {
        const std::string token(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        sspi.FreeContextBuffer(out[0].pvBuffer);
        if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
          if (auto sent = sendAll(token, deadline); !sent) {
            return std::unexpected("the TLS handshake failed: " + sent.error().message);
          }
        }
      }
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto more = receiveMore(deadline); !more) {
          return std::unexpected("the TLS handshake failed: " + more.error().message);
        }
        continue;
      }
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) {
        return std::unexpected(s == SEC_I_INCOMPLETE_CREDENTIALS
                                   ? std::string("the server asks for a client certificate")
                                   : "the TLS handshake failed: Schannel error " + hex(static_cast<unsigned long>(s)));
      }
      // What Schannel did not take belongs to the next step (or, once done, is the first data).
      keepExtra(in[1]);
      if (s == SEC_E_OK) {
        break;
      }
      if (incoming_.empty()) {
        if (auto more = receiveMore(deadline); !more) {
          return std::unexpected("the TLS handshake failed: " + more.error().message);
        }
      }
    }
    if (auto checked = checkCertificate(target); !checked) {
      return checked;
    }
    if (const SECURITY_STATUS s = sspi.QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        s != SEC_E_OK) {
      return std::unexpected("no TLS record sizes from Schannel: " + hex(static_cast<unsigned long>(s)));
    }
    return {};
  }

  std::expected<std::size_t, io::Error> read(std::span<char> buf, net::Clock::time_point deadline) override {
    for (;;) {
      if (plainAt_ < plain_.size()) {
        const std::size_t n = std::min(buf.size(), plain_.size() - plainAt_);
        std::memcpy(buf.data(), plain_.data() + plainAt_, n);
        plainAt_ += n;
        if (plainAt_ == plain_.size()) {
          plain_.clear();
          plainAt_ = 0;
        }
        return n;
      }
      if (!incoming_.empty()) {
        SecBuffer b[4] = {{static_cast<ULONG>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        const SECURITY_STATUS s = schannel().sspi->DecryptMessage(&context_, &desc, 0, nullptr);
        if (s == SEC_E_OK) {
          // The data lies in incoming_ itself: taken out before what follows it moves up.
          std::string extra;
          for (const SecBuffer& part : b) {
            if (part.BufferType == SECBUFFER_DATA) {
              plain_.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
            } else if (part.BufferType == SECBUFFER_EXTRA) {
              extra.assign(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
            }
          }
          incoming_ = std::move(extra);
          continue;
        }
        if (s == SEC_I_CONTEXT_EXPIRED) {
          return std::unexpected(io::eofError()); // the server's close_notify
        }
        if (s == SEC_I_RENEGOTIATE) {
          return std::unexpected(io::Error{io::ErrorKind::failed, "TLS: the server asked to negotiate again"});
        }
        if (s != SEC_E_INCOMPLETE_MESSAGE) {
          return std::unexpected(
              io::Error{io::ErrorKind::failed, "TLS: a record did not decrypt (" + hex(static_cast<unsigned long>(s)) + ")"});
        }
      }
      if (auto more = receiveMore(deadline); !more) {
        return std::unexpected(std::move(more.error()));
      }
    }
  }

  std::expected<std::size_t, io::Error> writeSome(std::string_view data, net::Clock::time_point deadline) override {
    if (data.empty()) {
      return 0;
    }
    if (record_.empty()) {
      const std::size_t take = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      record_.assign(sizes_.cbHeader + take + sizes_.cbTrailer, '\0');
      std::memcpy(record_.data() + sizes_.cbHeader, data.data(), take);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record_.data()},
                        {static_cast<ULONG>(take), SECBUFFER_DATA, record_.data() + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record_.data() + sizes_.cbHeader + take},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      if (const SECURITY_STATUS s = schannel().sspi->EncryptMessage(&context_, 0, &desc, 0); s != SEC_E_OK) {
        record_.clear();
        return std::unexpected(
            io::Error{io::ErrorKind::failed, "TLS: a record did not encrypt (" + hex(static_cast<unsigned long>(s)) + ")"});
      }
      record_.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer); // the trailer may be shorter
      recordPlain_ = take;
      recordSent_ = 0;
    }
    // A record, once made, goes whole: a write that timed out is given the same bytes again,
    // and this record is what they became.
    while (recordSent_ < record_.size()) {
      const auto n = sendSome(std::string_view(record_).substr(recordSent_), deadline);
      if (!n) {
        return std::unexpected(std::move(n.error()));
      }
      recordSent_ += *n;
    }
    record_.clear();
    return recordPlain_;
  }

private:
  std::expected<void, std::string> checkCertificate(const std::wstring& target) {
    const auto& api = schannel();
    PCCERT_CONTEXT cert = nullptr;
    if (api.sspi->QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        cert == nullptr) {
      return std::unexpected("the server's certificate was refused (the server showed none)");
    }
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const bool built = api.CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain);
    DWORD error = built ? 0 : GetLastError();
    if (built) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = const_cast<wchar_t*>(target.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      error = api.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) ? status.dwError
                                                                                                   : GetLastError();
      api.CertFreeCertificateChain(chain);
    }
    api.CertFreeCertificateContext(cert);
    if (error != 0) {
      return std::unexpected("the server's certificate was refused (" + refusal(error) + ")");
    }
    return {};
  }

  void keepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer <= incoming_.size()) {
      incoming_.erase(0, incoming_.size() - extra.cbBuffer);
    } else {
      incoming_.clear();
    }
  }

  std::expected<void, io::Error> receiveMore(net::Clock::time_point deadline) {
    if (incoming_.size() >= kMaxUndecryptedBytes) {
      return std::unexpected(io::Error{io::ErrorKind::failed, "TLS: the server's record has no end"});
    }
    char buf[16 * 1024];
    for (;;) {
      const int n = ::recv(socket_, buf, sizeof buf, 0);
      if (n > 0) {
        incoming_.append(buf, static_cast<std::size_t>(n));
        return {};
      }
      if (n == 0) {
        return std::unexpected(io::eofError());
      }
      if (const int e = WSAGetLastError(); e != WSAEWOULDBLOCK && e != WSAEINTR) {
        return std::unexpected(socketFailure(e));
      }
      if (auto ready = net::waitReady(socket_, net::Wait::read, deadline); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
    }
  }

  // At least one byte by `deadline`, or why not.
  std::expected<std::size_t, io::Error> sendSome(std::string_view bytes, net::Clock::time_point deadline) {
    for (;;) {
      const int n = ::send(socket_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
      if (const int e = WSAGetLastError(); e != WSAEWOULDBLOCK && e != WSAEINTR) {
        return std::unexpected(socketFailure(e));
      }
      if (auto ready = net::waitReady(socket_, net::Wait::write, deadline); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
    }
  }

  std::expected<void, io::Error> sendAll(std::string_view bytes, net::Clock::time_point deadline) {
    while (!bytes.empty()) {
      const auto n = sendSome(bytes, deadline);
      if (!n) {
        return std::unexpected(std::move(n.error()));
      }
      bytes.remove_prefix(*n);
    }
    return {};
  }

  // The connection's socket: the relay's TcpConn owns it and outlives this stream (the TcpConn
  // itself may move, its socket does not).
  Socket socket_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string incoming_; // the server's bytes not yet decrypted
  std::string plain_;    // decrypted, not yet read
  std::size_t plainAt_ = 0;
  std::string record_; // an encrypted record not yet wholly sent
  std::size_t recordPlain_ = 0;
  std::size_t recordSent_ = 0;
};

} // namespace

std::expected<std::unique_ptr<TlsStream>, std::string> startTls(net::TcpConn& conn, const std::string& host,
                                                                 net::Clock::time_point deadline) {
  if (!schannel().complete()) {
    return std::unexpected("the system's TLS (Schannel) could not be loaded");
  }
  // Every wait is a select with the caller's deadline: the socket never blocks on its own.
  u_long nonBlocking = 1;
  if (::ioctlsocket(conn.nativeHandle(), static_cast<long>(FIONBIO), &nonBlocking) != 0) {
    return std::unexpected("the TLS handshake failed: " + socketFailure(WSAGetLastError()).message);
  }
  auto stream = std::make_unique<SchannelStream>(conn.nativeHandle());
  if (auto done = stream->handshake(host, deadline); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return stream;
}

} // namespace cuewire::platform
