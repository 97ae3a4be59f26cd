/*
 * Launches an on-demand service through a short-lived session and attaches working sessions to it
 * afterwards. The launch carries the request text in an attach of mode Launch and records host and
 * service in a target; joining sends the same kind of attach in mode Join, built from that target.
 * The overloads taking messages translate between numbered fields and these plain calls.
 */
#include "net/RYOnDemandSvcClient.h"

#include "log/EvEvent.h"
#include "xml/KZSession.h"

#include <cerrno>

namespace {
constexpr int kAttachTimeoutSec = 120;
}

COzError RYOnDemandSvcClient::SubmitTask(const char* host, const char* service, const std::string& requestXml,
                                         const char* requester, RyOnDemandTarget& target) {
    if (!host || !*host || !service || !*service)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "on-demand launch needs a host and a service");
    rywire::AttachRequest request;
    request.kind = rywire::AttachKind::OnDemandService;
    request.requester = requester ? requester : "";
    request.name = service;
    request.mode = rywire::OnDemandMode::Launch;
    request.second = requestXml;
    CRyNetwork launcher;
    COzError err = launcher.Attach(host, service, request, kAttachTimeoutSec);
    if (err.IsError()) return err.Push(FX_HERE);
    // This session served only to carry the launch; callers join with a session of their own.
    launcher.Reset();
    // Reached only after the attach succeeded, so a failed launch leaves the target as it was.
    target.host = host;
    target.service = service;
    return COzError::Success();
}

COzError RYOnDemandSvcClient::Attach(const RyOnDemandTarget& target, CRyNetwork& session, const char* requester) {
    // A target no launch has filled is refused here, before a connection is tried.
    if (target.host.empty() || target.service.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "no launched on-demand service to attach to");
    rywire::AttachRequest request;
    request.kind = rywire::AttachKind::OnDemandService;
    request.requester = requester ? requester : "";
    request.name = target.service;
    request.mode = rywire::OnDemandMode::Join;
    COzError err = session.Attach(target.host.c_str(), target.service.c_str(), request, kAttachTimeoutSec);
    return err.IsError() ? err.Push(FX_HERE) : err;
}

COzError RYOnDemandSvcClient::SubmitTask(KZSession::LaunchOnDemandServiceReq& request,
                                         KZSession::LaunchOnDemandServiceDetails& details) {
    std::string text;
    // The whole request is turned into text first, since that text is what the host receives; a
    // failure here ends the call before anything is sent.
    if (request.serialize(text) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "launch request cannot be written as XML");
    RyOnDemandTarget target;
    std::string requester = EvDebug::getClientName();
    COzError err = SubmitTask(request.getstring(1).c_str(), request.getstring(5).c_str(), text, requester.c_str(), target);
    if (err.IsError()) return err.Push(FX_HERE);
    details.setstring(1, target.host);
    details.setstring(5, target.service);
    return COzError::Success();
}

COzError RYOnDemandSvcClient::Attach(KZSession::LaunchOnDemandServiceDetails& details, CRyNetwork& session) {
    // These are the two fields the launch writes, so its details can be passed straight on to this
    // call.
    RyOnDemandTarget target{details.getstring(1), details.getstring(5)};
    std::string requester = EvDebug::getClientName();
    COzError err = Attach(target, session, requester.c_str());
    return err.IsError() ? err.Push(FX_HERE) : err;
}
