// What processes that died (killed, or the power cut) leave in a store, and
// how the next run and prune finish it (doc/store.md, "Work left by dead
// processes").
//
// A process is live work on a file while it has the file open or holds it
// (platform::HoldFile); that mark vanishes with the process, so it is the
// one test: never the age of a file. Every step below leaves alone what a
// live process holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// The names of the files (not folders) that match |pattern| ("folder\*.x").
[[nodiscard]] std::vector<std::u16string> FilesMatching(std::u16string_view pattern);

// In the recovery point folder |folder| (a path; a link is not entered):
// finishes every interrupted rename exchange (FinishInterruptedExchange for
// each "X.qvn.old") and deletes every "X.qvn.new" working file that no live
// process holds. Logs one line per file it finished or deleted. Returns how
// many.
int RecoverPointFolder(std::u16string_view folder);

// In the Catalog folder |catalog_folder|: deletes the catalog's temporary
// files ("<computer>.cat.~*.tmp") and the ".old" names of bases whose
// deletion was cut short ("<computer>.*.qvn.old") that no live process
// holds. Returns how many went.
int RecoverCatalogFolder(std::u16string_view catalog_folder, std::u16string_view computer);

// Both, for every folder of the computer's recovery point root |root|
// (scheduled and custom points alike) and for |catalog_folder|.
int RecoverDeadWork(std::u16string_view root, std::u16string_view catalog_folder,
                    std::u16string_view computer);

}  // namespace qvn
