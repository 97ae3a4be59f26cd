#include "site/I2LogShipper.h"

#include "net/HostTable.h"
#include "xml/KZMessageBase.h"

namespace I2 {

std::unique_ptr<LogShipper> LogShipper::open(const std::string& snMangledHostName, COzError& error) {
    error = COzError::Success();
    if (!rynet::servesApart(snMangledHostName, kService)) return nullptr;
    std::unique_ptr<LogShipper> shipper(new LogShipper);
    error = shipper->session_.Attach_RemoteService(snMangledHostName.c_str(), kService, "", kWaitSec);
    if (error.IsError()) return nullptr;
    return shipper;
}

LogShipper::~LogShipper() { session_.Disconnect(kWaitSec); }

COzError LogShipper::ship(const std::string& op, long long jobId, const std::vector<std::string>& args,
                          const FSIUpdateIndexItem10* record) {
    KZMessageBase call(kLogShipSubsystem, kLogShipCallClass);
    call.setstring(1, op);
    call.setint64(2, jobId);
    call.setstringlist(3, &args);
    if (record) {
        call.setstring(4, record->path ? record->path : "");
        call.setint64(5, record->isDirectory);
        call.setint64(6, int64_t(record->mode));
        call.setint64(7, int64_t(record->flags));
        call.setint64(8, int64_t(record->size));
        call.setint64(9, int64_t(record->mtime));
        std::vector<int64_t> afile{int64_t(record->afile[0]), int64_t(record->afile[1]), int64_t(record->afile[2])};
        call.setint64list(10, &afile);
        std::vector<int64_t> types;
        std::vector<std::string> values;
        for (uint32_t i = 0; record->metaData && i < record->metaDataCount; ++i) {
            types.push_back(int64_t(record->metaData[i].typeId));
            values.emplace_back(record->metaData[i].value ? record->metaData[i].value : "");
        }
        call.setint64list(11, &types);
        call.setstringlist(12, &values);
        call.setstring(13, record->link ? record->link : "");
        call.setint64(14, int64_t(record->offset));
        call.setint64(15, record->isSymlink);
    }
    COzError err = session_.SendXMLMessage(&call, 0, kWaitSec);
    if (err.IsError()) return err.Push(FX_HERE);
    unsigned long tag = 0;
    KZMessageBase* answer = nullptr;
    err = session_.ReceiveXMLMessage(&tag, &answer, nullptr, 0, kWaitSec);
    std::unique_ptr<KZMessageBase> held(answer);
    if (err.IsError()) return err.Push(FX_HERE);
    if (!held) return FXErrorUtil::ErrorInt(FX_HERE, -1, "The log keeper sent no answer to %s", op.c_str());
    const int64_t code = held->getint64(1);
    if (code != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, long(code), "The log keeper refused %s: %s", op.c_str(),
                                     held->getstring(2).c_str());
    return COzError::Success();
}

} // namespace I2
