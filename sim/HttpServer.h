// A small HTTP/1.1 server of the simulated site on 127.0.0.1 (any free port): the web service
// that takes the document feed. It records every request (method, path, headers, body) and
// answers each from a script, in order (the default answer when the script has run out); a
// step may close the connection without answering. Connections are served one at a time on
// the server's own thread, kept alive between requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class HttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lowercase
        std::string body;
    };
    struct Answer {
        int status = 200;
        std::string body;
        bool closeWithoutAnswer = false;
        // Takes the request and never answers: the connection stays open until the client
        // gives up on it (or the server stops), as a hung service's does.
        bool hang = false;
    };

    // Listens at once on the port given (0: any free one); throws std::runtime_error when it
    // cannot.
    explicit HttpServer(int port = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string url() const;

    // Answers for the next requests, in order, after those already queued.
    void script(const std::vector<Answer>& answers);
    // The answer once the script has run out (200 with an empty body until set).
    void setDefault(const Answer& answer);

    std::vector<Request> requests() const;
    size_t requestCount() const;
    void clearRequests();

private:
    void serve();
    // Serves one connection until the peer closes it, it is closed on a script's word, or the
    // server stops.
    void serveConnection(int fd);
    bool readRequest(int fd, std::string& pending, Request& request);
    // Appends what the peer sends next to `pending`; false when the peer closed or the server stops.
    bool receive(int fd, std::string& pending);
    Answer nextAnswer();

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    Answer default_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace sim
