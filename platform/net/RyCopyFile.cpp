/*
 * Puts a list of local files into folders of one host over a single session that the object owns.
 * GetConnection has to succeed before CopyFiles, which otherwise returns ENOTCONN.
 */
#include "net/RyCopyFile.h"

#include <cerrno>
#include <cstring>

RyCopyFile::~RyCopyFile() {
    if (session_.IsConnected()) session_.Disconnect(10);
}

COzError RyCopyFile::GetConnection(const char* host, const char* requester, bool) {
    rywire::AttachRequest request;
    request.kind = rywire::AttachKind::FileCopy;
    // A null requester goes out as an empty name, since a std::string cannot be built from null.
    request.requester = requester ? requester : "";
    COzError err = session_.Attach(host, nullptr, request, 120);
    return err.IsError() ? err.Push(FX_HERE) : err;
}

COzError RyCopyFile::CopyFiles(std::vector<_RYS_FILE_COPY_INFO>& files, bool, RyCopyFileProgress progress,
                               const char*, const char*, void* context) {
    if (!session_.IsConnected()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "no file-copy connection");
    for (_RYS_FILE_COPY_INFO& file : files) {
        // The entry may fill its whole array, and it is printed as a C string below, so the last
        // byte is given up for the terminator.
        file.sourceFolder[sizeof file.sourceFolder - 1] = '\0';
        COzError err = session_.PutFile(file.sourceFolder, file.request, file.extraValue, -1);
        if (err.IsError()) {
            // Terminated for the message, which prints the name with %s.
            file.request.fileName[sizeof file.request.fileName - 1] = '\0';
            return FXErrorUtil::ErrorErrNo(FX_HERE, int(FXErrorUtil::GetErrNo(err)), "copy of %s/%s failed: %s",
                                           file.sourceFolder, file.request.fileName,
                                           session_.GetLastErrorText().c_str());
        }
        if (progress) progress(file, context);
    }
    return COzError::Success();
}
