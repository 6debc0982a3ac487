// Asio's I/O completion port service calls AcceptEx and GetAcceptExSockaddrs by name. Taken
// from mswsock's import library they would make mswsock.dll an import of the program, and
// mswsock is not one of the system's known DLLs: a copy planted beside the program would be
// loaded in its place. These definitions take the import's place and ask Winsock for the
// functions instead (WSAIoctl with SIO_GET_EXTENSION_FUNCTION_POINTER), the way Microsoft
// recommends calling them anyway.
#include <winsock2.h>
#include <mswsock.h>

#include <atomic>

namespace {

std::atomic<LPFN_ACCEPTEX> acceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> getAcceptExSockaddrs{nullptr};

template <typename Fn>
Fn extension(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, reinterpret_cast<void*>(&fn), sizeof fn, &bytes,
               nullptr, nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

} // namespace

extern "C" WINBOOL WINAPI AcceptEx(SOCKET listener, SOCKET accepted, PVOID buffer, DWORD receiveLength,
                                   DWORD localLength, DWORD remoteLength, LPDWORD received, LPOVERLAPPED overlapped) {
  LPFN_ACCEPTEX fn = acceptEx.load();
  if (fn == nullptr) {
    fn = extension<LPFN_ACCEPTEX>(listener, WSAID_ACCEPTEX);
    if (fn == nullptr) {
      WSASetLastError(WSAEOPNOTSUPP);
      return FALSE;
    }
    acceptEx = fn;
    if (getAcceptExSockaddrs.load() == nullptr) {
      getAcceptExSockaddrs = extension<LPFN_GETACCEPTEXSOCKADDRS>(listener, WSAID_GETACCEPTEXSOCKADDRS);
    }
  }
  return fn(listener, accepted, buffer, receiveLength, localLength, remoteLength, received, overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                                            sockaddr** local, LPINT localSize, sockaddr** remote, LPINT remoteSize) {
  LPFN_GETACCEPTEXSOCKADDRS fn = getAcceptExSockaddrs.load();
  if (fn == nullptr) { // AcceptEx, which always comes first, could not ask for it
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
      fn = extension<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
      closesocket(s);
    }
    if (fn == nullptr) {
      *local = nullptr;
      *remote = nullptr;
      *localSize = 0;
      *remoteSize = 0;
      return;
    }
    getAcceptExSockaddrs = fn;
  }
  fn(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
}
