# The builds' and tests' cached roots and images (~/.cache/launcher-tests), each
# under a key of its recipe. Another checkout on this machine (a branch, a
# worktree) may be using a root of another recipe at the same time, so one of an
# earlier recipe goes only once no run has used it for a day: each use marks it.

# Marks the cached folder $1 as used now.
cache_used() {
  touch "$1" 2>/dev/null || true
}

# Whether the cached folder $1 has gone unused for a day.
cache_stale() {
  [ -n "$(find "$1" -maxdepth 0 -mmin +1440 2>/dev/null)" ]
}
