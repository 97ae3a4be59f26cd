#include "net/RYOnDemandSvcClient.h"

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
    launcher.Reset();
    target.host = host;
    target.service = service;
    return COzError::Success();
}

COzError RYOnDemandSvcClient::Attach(const RyOnDemandTarget& target, CRyNetwork& session, const char* requester) {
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
