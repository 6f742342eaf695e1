// Keeps the module usable in a child made by fork() (multiprocessing's fork
// start method): only the forking thread exists there, so worker pools,
// completion threads, rings and locks inherited from the parent must be
// forgotten and built afresh on demand.
#pragma once

namespace quillmoss {

// Registers the child-side reset once per process.
void install_fork_handlers();

}  // namespace quillmoss
