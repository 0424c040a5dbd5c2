#pragma once
// What the HTTP and FTP halves share of libcurl.

#include <curl/curl.h>

#include <string>

namespace kvt::upgrade {

void EnsureCurl();
// The WinINet-style error number the wizard reports for a libcurl failure.
int NetErrorOf(CURLcode code);
int ThreadId();

struct CurlHandle {
  CURL* h;
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace kvt::upgrade
