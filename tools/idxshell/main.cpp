// idxshell: opens an index table by name and runs the console table editor on it.
//
//   idxshell [-r] [-t transcript-folder] <folder> <table-name>
//
// -r opens the table read-only; -t keeps the dialogue in <transcript-folder>/SHELL.LOG. A table
// whose files are missing can be created with the editor's add command.
#include "ctree.h"
#include "icommon/ShellConsole.h"
#include "tools/idxshell/ShellTables.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

static int usage() {
    fprintf(stderr, "usage: idxshell [-r] [-t transcript-folder] <folder> <table-name>\n"
                    "tables: catalog, hardLinks\n");
    return 2;
}

int main(int argc, char** argv) {
    bool readOnly = false;
    const char* transcript = nullptr;
    int option;
    while ((option = getopt(argc, argv, "rt:")) != -1) {
        switch (option) {
        case 'r': readOnly = true; break;
        case 't': transcript = optarg; break;
        default: return usage();
        }
    }
    if (argc - optind != 2) return usage();
    std::string folder = argv[optind];
    const char* name = argv[optind + 1];
    if (transcript) {
        if (strlen(transcript) >= sizeof m_shellIndexCache) {
            fprintf(stderr, "idxshell: transcript folder name too long\n");
            return 2;
        }
        strcpy(m_shellIndexCache, transcript);
    }

    TCtreeTable::setCreateCTreeTableByNameFunction(createShellTableByName);
    std::unique_ptr<TCtreeTable> table(TCtreeTable::createCTreeTableByName(name, folder.c_str(), stdout, nullptr));
    if (!table) {
        fprintf(stderr, "idxshell: no table named '%s'\n", name);
        return usage();
    }
    std::string path = folder + "/" + name;
    if (table->initialize(path.c_str()) != 0) {
        fprintf(stderr, "idxshell: cannot define table '%s'\n", path.c_str());
        return 1;
    }
    // A missing file is the editor's to report: it offers to create it.
    table->open(readOnly ? RYIndexing::TAccessReadOnly : RYIndexing::TAccessReadWrite);
    table->shellPrompt();
    int code = table->close();
    if (code != 0) fprintf(stderr, "idxshell: closing '%s' failed with code %d\n", path.c_str(), code);
    return code == 0 ? 0 : 1;
}
