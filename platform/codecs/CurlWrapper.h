// The platform's HTTP client: one POST of an XML body, the response body collected.
//
// The post is refused unless the address is http or https; certificate checks stay on; no
// redirect is followed. Waits: 30 s to connect and 300 s for the whole exchange, on the
// platform clock's scale (IDX_TIME_SCALE). Safe to call from several threads at once.
#pragma once

#include <string>

// Posts body to url with "Content-Type: application/xml; charset=utf-8" and collects the
// response body into response (at most 16 MiB). Results:
//    0  the server answered with a 2xx status;
//   -1  the exchange failed: transportCode holds the transfer's code (7: could not connect,
//       28: timed out, 52: the server closed without answering, ...);
//   -2  the server answered with another status: response holds its body, transportCode 0.
// The third argument is kept for the call's shape and not used.
int GetCurlResponse5(const std::string& url, const std::string& body, const std::string& unused,
                     std::string& response, int& transportCode);
