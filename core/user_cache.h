#pragma once

#include <picojson.h>

#include <string>

// The user's cache of the application folder: "$USERCACHE" in a VM option
// stands for a folder of the user's own cache that belongs to the launcher's
// folder, where the VM keeps a start-up archive that the program's own runs
// write.

// The name of that folder: the application folder's own name (its letters and
// digits only, so that it is plain text on every system) and a fingerprint of
// its whole path, so that two copies of a program never share one.
std::string user_cache_name(const std::string &directory);

// `text` with every "$USERCACHE" replaced by `folder`.
std::string expand_user_cache(const std::string &text, const std::string &folder);

// The name under which an archive of the class path and runtime described by
// `fingerprint` is kept: "app.jsa" becomes "app-<16 hex digits>.jsa".
std::string fingerprinted_archive(const std::string &path, unsigned long long fingerprint);

// The launch step that fills in the user's cache. Options naming "$USERCACHE"
// get the folder, which the host makes when missing; where it cannot be made
// or written (no home, read-only) or is not the user's own (see
// user_cache_directory) they are left out, with
// "-XX:+AutoCreateSharedArchive", which the VM refuses without its file: the
// program starts as it would without them.
//
// An archive there is named for the program's class path and runtime (the
// jars of the folder and the runtime's class library, by size and time):
// "-XX:SharedArchiveFile=$USERCACHE/app.jsa" names "app-<fingerprint>.jsa",
// so that a changed program is trained anew (JDK 19's
// -XX:+AutoCreateSharedArchive writes a missing archive, but keeps trying one
// of other jars); where that is missing, those of other fingerprints go (plain
// files of these names only). An archive option naming a file elsewhere than
// right in the folder, or whose archive's name holds a link or a folder, is
// left out.
//
// "-XX:ArchiveClassesAtExit=$USERCACHE/NAME.jsa" (for runtimes that cannot
// make the archive themselves) trains once and then uses what it wrote: where
// the archive of this class path and runtime exists it becomes
// "-XX:SharedArchiveFile=" that archive; where not, the VM writes it under a
// name of this run's own, which takes the archive's name once the VM ended.
void fill_user_cache(picojson::array &vm_args, const std::string &directory);
