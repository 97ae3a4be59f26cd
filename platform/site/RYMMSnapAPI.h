// The media-management client of snapshot jobs, as far as the library uses it: registering
// which media server indexes a snapshot job. The site records every registration (SnapIndexSN)
// and a test can make them fail.
#pragma once

#include <string>
#include <vector>

// The platform's media-management client base: a kind number.
class RYMMbase {
public:
    explicit RYMMbase(int kind) : kind_(kind) {}
    virtual ~RYMMbase() = default;
    int getKind() const { return kind_; }

private:
    int kind_;
};

class RYMMSnapAPI : public RYMMbase {
public:
    // `kind`: the platform role that asks (1 central server, 2 media server, 4 client).
    explicit RYMMSnapAPI(int kind) : RYMMbase(kind), number_(0), text_() {}
    ~RYMMSnapAPI() override = default;

    // Records that `clientName` (a media server) indexes the snapshot job; 0, or the code a test
    // set with SnapIndexSN::failWith.
    int setSnapIndexSN(long long jobId, unsigned int orbGridId, int reserved1, const char* clientName, int reserved2);

private:
    int number_;
    std::string text_;
};

namespace rysite {

// One registration as the site saw it.
struct SnapIndexRegistration {
    int kind;
    long long jobId;
    unsigned int orbGridId;
    std::string clientName;
};

class SnapIndexSN {
public:
    static std::vector<SnapIndexRegistration> registrations();
    // Every later registration answers `code` (0: they succeed again).
    static void failWith(int code);
    // Forgets the registrations and the failure.
    static void clear();
};

} // namespace rysite
