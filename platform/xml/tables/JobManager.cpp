// Class table of the JobManager framework subsystem.
#include "xml/JobManager.h"
#include "xml/tables/KZTables.h"

void kztable::tableJobManager(Builder& b) {
    using namespace JobManager;
    // Field 32 is set to 1 by the archive-log client; the rest is the caller's.
    b.typed<ArchiveIndexParam>({I(32, "archiveRequested")});
    b.typed<ArchiveIndexParamList>({LO<ArchiveIndexParam>(1, "params")});
    // What the log manager reports; the client only hands it on.
    b.typed<ArchiveIndexProgress>({I(1, "progressNumber"), S(2, "progressText")});
}

void JobManager::RegisterSubsystem() { KZRegistry::byTag(Tag_ArchiveIndexParam); }
