# Sourced: Debian source (and binary) packages through a private apt configuration, so the machine's own apt
# setup is left as it is. Needs `log` and `codename` from the caller.
#   debian_source_setup DIR    the apt state lives in DIR; its lists are read again once a day
#   source_version NAME        the release's version of a source package
#   fetch_source DIR NAME...   unpacks the release's sources of each package into DIR

debian_source_setup() {
  local apt_dir=$1 f
  mkdir -p "$apt_dir"/{sources,lists/partial,cache/archives/partial,state}
  rm -f "$apt_dir"/sources/*
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f" >"$apt_dir/sources/$(basename "$f")"
  done
  # Binary packages too: scripts/cve-check.sh reads their changelogs.
  if [[ -f /etc/apt/sources.list ]]; then
    sed -nE '/^deb[[:space:]]/{p;s/^deb[[:space:]]+/deb-src /p}' /etc/apt/sources.list >"$apt_dir/sources/machine.list"
  fi
  shopt -u nullglob
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt_dir/sources";
Dir::State "$apt_dir/state";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
  apt=(apt-get -c "$apt_dir/apt.conf" -qq)
  [[ $(id -u) -eq 0 ]] || apt=(apt-get -c "$apt_dir/apt.conf" -o APT::Sandbox::User="$(id -un)" -qq)
  # Versions in the callers' cache keys come from the lists.
  if [[ -z $(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 -print -quit) ]]; then
    log "reading the source lists"
    "${apt[@]}" update >&2
  fi
}

# The release's version (the security pool answers 404 for its newer sources), read from the
# name of the package's .dsc file.
source_version() {
  "${apt[@]}" source --print-uris "$1/$codename" 2>/dev/null |
    sed -nE "s/^'[^']*' $1_([^ ]+)\\.dsc .*/\\1/p" | head -n1
}

fetch_source() {
  local dir=$1 name
  shift
  local specs=()
  for name in "$@"; do specs+=("$name/$codename"); done
  (cd "$dir" && "${apt[@]}" source "${specs[@]}" >&2)
}
