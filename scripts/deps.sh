# Installs the Debian packages named as arguments that are not installed yet
# (as root, or through sudo). Sourced by the other scripts.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # Standard output belongs to the document the calling script prints.
  echo "installing: ${missing[*]}" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" </dev/null >&2
}

# The dashboard is bundled with npm at build time: Debian's nodejs and npm
# when the machine has no node of its own (a node from elsewhere comes with
# its npm, which Debian's would conflict with).
install_node_if_missing() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && return 0
  install_missing nodejs npm
}
