/*
 * Resolves a subclient's GUID in steps, each relying on the one before: load the application view,
 * take its subclient, read the GUID.
 */
#include "Indexing/Metadata/SubclientGuid.h"

#include "site/ApplicationId.h"

COzError LookUpSubclientGUID(uint64_t orbgridID, uint64_t subclientID, std::string& guid) {
    ApplicationId app(static_cast<unsigned int>(orbgridID), static_cast<unsigned int>(subclientID));
    // Zero means the view loaded; any other result ends the lookup with guid still as the caller
    // passed it.
    if (app.getApplicationId() != 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Failed to query for application id object. app id [%lu]. Error:[%s]",
                                       static_cast<unsigned long>(subclientID), app.getErrorString().c_str());
    auto subclient = app.getSubclient(nullptr);
    if (!subclient) return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to get subclient object");
    guid = subclient->getGUIDStr();
    if (guid.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to fetch Subclient GUID. app id [%lu]",
                                       static_cast<unsigned long>(subclientID));
    return COzError::Success();
}
