// The console table editor: its main menu, adding records, the rebuild and transaction-log
// commands and the table's utilities. Every word goes through the console of
// icommon/ShellConsole.h, so the transcript holds the whole dialogue.
#include "ctree.h"
#include "icommon/ShellConsole.h"

#include <cctype>

// Runs the menu until Q or the end of the input. A table that is not initialized, or whose open
// failed for another reason than a missing file, never reaches the menu; a missing file does,
// because shellAdd can create it.
void TCtreeTable::shellPrompt() {
    shellprintf("\nC-Tree Table Editor\n");
    shellprintf("Table Type: %s\n", getTableType());
    shellprintf("File Name: %s\n%s", fileName ? fileName : "<null>", shellString ? shellString : "");
    if (portionsLeft != 0) {
        shellprintf("\nSorry, not initialized\n\n");
        return;
    }
    if (!openFlag) {
        if (!fileMissing()) {
            shellprintf("\nOpen failed due to error other than file missing\n\n");
            return;
        }
        shellprintf("\nFile was missing - use the add (A) command to create it\n");
    }
    for (;;) {
        shellprintf("\n\nA)dd  V)iew records  M)odify records  D)elete records  R)ebuild T)ransaction logs  %sQ)uit: ",
                    utilities.empty() ? "" : "U)tilities  ");
        char line[SHELL_LINE_SIZE];
        shellgets(line, sizeof line);
        // Only the first character counts, in either case. The cast matters because toupper is
        // undefined for negative values other than EOF, which a plain char can hold.
        switch (toupper(static_cast<unsigned char>(line[0]))) {
        case 'A': shellAdd(); break;
        // The argument selects what the shared viewer does: 0 views, 1 modifies, -1 deletes.
        case 'V': shellView(0); break;
        case 'M': shellView(1); break;
        case 'D': shellView(-1); break;
        case 'R': shellRebuild(); break;
        case 'T':
            TranLog_PlayTransactions(nullptr, nullptr, 0, nullptr, false, stdout, createCTreeTableByName, false, true,
                                     nullptr);
            break;
        // U is accepted even when the menu does not offer it; shellUtilities then says that there
        // are none.
        case 'U': shellUtilities(); break;
        case 'Q': return;
        default:
            // Nobody is left to answer the menu once the input has ended.
            if (line[0] == 0 && shellInputEnded()) return;
            break;
        }
    }
}

void TCtreeTable::shellRebuild() {
    // A rebuild closes and rewrites the files: a session opened to read only is refused it, as
    // it is every other change, and its table stays open as it was.
    if (accessMode == RYIndexing::TAccessReadOnly) {
        shellprintf("\nSorry, the table is open in read-only mode\n");
        return;
    }
    shellprintf("\nNOTE: Rebuild will fail if table was opened with a relative path.\n");
    shellprintf("If you did not open using a full path, answer 'no' to the next question\n");
    if (!yesNo("\nAre you sure that you want to rebuild")) return;
    bool update = yesNo("Update ifil for key change (say 'no' in most situations)");
    // The work of these four lines is done inside the arguments of the messages, so removing a
    // message removes its step. The order matters: the files are closed before the rebuild and
    // opened again last. Each result is only shown, so the re-open is tried even after a failed
    // rebuild.
    shellprintf("Close returns %d.\n", close());
    shellprintf("Rebuild returns %d.\n", rebuildTable(update));
    shellprintf("replaceDoda returns %d.\n", replaceDoda());
    shellprintf("Re-open returns %d.\n", open(RYIndexing::TAccessReadWrite));
}

// Each round fills the table's one record image field by field and hands it to addRecord only
// after confirmation. A field that fails, a refused commit or a failed create ends the whole
// dialogue, while an error from addRecord is shown and the user may go on to another record.
void TCtreeTable::shellAdd() {
    if (accessMode == RYIndexing::TAccessReadOnly) {
        shellprintf("\nSorry, the table is open in read-only mode\n");
        return;
    }
    do {
        shellprintf("\nADD NEW RECORD\n\n");
        // Checked in every round, before any field is asked for, so that the record has a file to
        // go to.
        if (fileMissing() || exists() == 0) {
            shellprintf("File was missing - automatically creating it\n");
            int code = create();
            if (code != 0) {
                shellprintf("Unable to create file %s (code %d, %s)\n", fileName ? fileName : "NULL", code,
                            errToString(code));
                return;
            }
            shellprintf("\n");
        }
        for (unsigned position = 0; position < numFields; ++position) {
            if (shellgetfld(static_cast<short>(position), TRecordNew) != 0) {
                shellprintf("\nError while reading field %d.\n", static_cast<int>(position) + 1);
                return;
            }
        }
        if (!yesNo("\nCommit new record to disk")) {
            shellprintf("\nRecord not added.\n");
            return;
        }
        short code = static_cast<short>(addRecord(image));
        if (code != 0) {
            shellprintf("\nERROR: ISAM error code %d.\n", code);
            shellprintf("DESCRIPTION: %s.\n", errToString(code));
            if (code == 2) shellprintf("Duplicate keys are not allowed for this index.\n");
        } else {
            shellprintf("\nSuccessful Addition.\n");
        }
    } while (yesNo("\nContinue adding records"));
}

// The position is the place in the display order and is translated to a field number here;
// position 0 is shown as 1. A field number out of range gets an empty name. The last argument of
// shellinpfld tells a change (1) from a new entry (0).
int TCtreeTable::shellgetfld(short position, TRecordType type) {
    short field = shellFieldOrder[position];
    const char* name = field >= 0 && static_cast<unsigned>(field) < fieldsSet ? fieldInfo[field].name : "";
    if (type == TRecordExisting) {
        shellprintf("\nCurrent value for %-15s: ", name);
        shellputfld(field);
        shellprintf("Enter new value   %-15s: ", "");
        return shellinpfld(field, 1);
    }
    shellprintf("%2d. %-15s: ", position + 1, name);
    return shellinpfld(field, 0);
}

// A single utility runs at once without a menu, since the choice starts at 1 and the loop is
// entered only for two or more.
void TCtreeTable::shellUtilities() {
    if (utilities.empty()) {
        shellprintf("\nThere are no shell utilities for the %s.\n", getTableType());
        return;
    }
    int count = static_cast<int>(utilities.size());
    int choice = 1;
    while (count > 1) {
        shellprintf("\n*** UTILITIES SELECTION.\n");
        for (int i = 0; i < count; ++i) shellprintf("%2d: %s\n", i + 1, utilities[i].name ? utilities[i].name : "");
        shellprintf("\nPlease choose one of the utilities (or 0 to quit): ");
        choice = getInteger();
        if (choice == 0) {
            shellprintf("No utility selected.\n");
            return;
        }
        // With three utilities, 2 runs the entry at index 1, 0 has already left, and 4 or -1 asks
        // again. The index below relies on this check.
        if (choice > 0 && choice <= count) break;
        shellprintf("Invalid selection - please try again.\n");
    }
    // An entry without a function is listed but does nothing when chosen.
    if (utilities[choice - 1].function) utilities[choice - 1].function(this);
}
