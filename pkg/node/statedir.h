// The local ground a node prepares before it starts: the paths of its unix sockets, and its
// state directory, whose old content a joining node keeps aside in "backup". Used by the node
// constructors; declared here for their tests.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/error.h"

namespace quorvessa::node::internal {

// Clears the path for a new socket: nothing there is fine; a socket, a regular file or an empty
// directory is removed. Anything else (a directory with content, a symbolic link, a device) is
// left and refused with an error naming the path: the path comes from the operator, and a
// wrong one must not cost a directory tree.
base::Status prepareSock(const std::string& path);

// Whether a one-node bootstrap finds a state to force a cluster from: an entry other than
// "lost+found" in the state directory. A missing directory holds none.
base::Result<bool> isNodeRecovering(const std::string& stateDir, const std::string& hostname);

// Moves the old content of the state directory into its subdirectory "backup", replacing an
// older backup; the directory itself stays. "/" is refused. An entry whose copy fails is
// logged and stays where it was.
base::Status prepareStateDir(const std::string& stateDir);

// Copies the entries of `source` into `target` (made with its parents in `mode`), symbolic
// links as links, never following one. With `removeSources`, each entry copied is removed and
// so is `source` once empty; an entry that failed stays, and so does `source` with it.
base::Status copyDir(const std::string& source, const std::string& target, mode_t mode,
                     bool removeSources);

// Copies a regular file: the target must not exist yet, is made 0600 and then gets the source's
// mode, so that no one else can read it meanwhile. A partial target is removed again.
base::Status copyFile(const std::string& source, const std::string& target, bool removeSource);

}  // namespace quorvessa::node::internal
