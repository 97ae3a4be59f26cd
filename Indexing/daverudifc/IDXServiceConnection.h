// A connection of one of the product's programs to a media server's indexing service by name
// ("IndexingService_0", ...): the first request launches the service when no instance of it
// runs, or attaches to the running one, and every request then goes out on the same session.
//
// Whether a service runs is told by its named mutex ("<service>-<installed instance>"), which
// a running service holds: a caller that can take it within 1000 ms concludes that the service
// is not running. Launches and attaches of every object of the process are serialised by
// idxServiceCs. sendRequest takes no lock of its own; one object serves one thread at a time.
#pragma once

#include "base/RyCriticalSection.h"
#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"

class KZMessageBase;

class IDXServiceConnection : public TDebuggable {
public:
    // Service names are copied into a 32-character buffer for the attach: at most 31 characters.
    static constexpr size_t kMaxServiceName = 31;
    static constexpr unsigned long kMutexWaitMs = 1000;

    IDXServiceConnection();
    // Disconnects a connected session.
    ~IDXServiceConnection() override;
    IDXServiceConnection(const IDXServiceConnection&) = delete;
    IDXServiceConnection& operator=(const IDXServiceConnection&) = delete;

    // True when the service runs afterwards (started now or found running); the session is then
    // attached to it unless that last attach failed (logged; the result stays true).
    bool launchIndexingService(const char* serviceName, const char* host);
    // Launches or attaches when the session is not connected, then sends the request (no reply
    // is read); false on any failure.
    bool sendRequest(KZMessageBase* request, const char* serviceName, const char* host);

    bool isConnected() const { return session.IsConnected(); }

    // Held for the whole of every launchIndexingService of the process.
    static RyCriticalSection idxServiceCs;

private:
    // Resets the session and attaches it to the service; the error when it failed.
    COzError attachToService(const char* serviceName, const char* host, const std::string& ownName);

    CRyNetwork session;
};
