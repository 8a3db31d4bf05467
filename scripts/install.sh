#!/usr/bin/env bash
# Installs Velmorix for the current user: the release build of the program with its adapter
# (`resources/velmor-client`) and the install-root marker in one folder, which the updater later
# exchanges whole, and a menu entry with the icon. Run again, it replaces an earlier install in
# the same folder; a running program and its adapters keep their old files until they restart.
# Usage: scripts/install.sh [FOLDER]   (default: ~/.local/share/velmorix)
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ $# -gt 1 ]; then
  echo "usage: scripts/install.sh [FOLDER]" >&2
  exit 2
fi
target=${1:-${XDG_DATA_HOME:-$HOME/.local/share}/velmorix}
case "$target" in
  /*) ;;
  *) target=$caller_dir/$target ;;
esac
# The menu entry names the folder in its Exec line, where these would need quoting rules of
# their own: such a folder is refused rather than written wrongly.
if [[ "$target" =~ [\"\`\$\\%[:cntrl:]] ]]; then
  echo "install.sh: the folder's path may not hold \" \` \$ \\ % or control characters: $target" >&2
  exit 2
fi
marker=velmor-install-root
if [ -e "$target" ] && [ ! -d "$target" ]; then
  echo "install.sh: $target exists and is not a folder" >&2
  exit 1
fi
earlier=no
if [ -d "$target" ]; then
  if [ -f "$target/$marker" ]; then
    earlier=yes
  elif [ -n "$(ls -A "$target")" ]; then
    # Only a folder that an install made (it holds the marker) is ever written over.
    echo "install.sh: $target holds other files and no $marker; choose an empty or new folder" >&2
    exit 1
  fi
fi

bash scripts/setup.sh
bash scripts/build.sh release
build=build/release/app
for built in "$build/velmor-app" "$build/resources/velmor-client"; do
  if [ ! -x "$built" ]; then
    echo "install.sh: the build did not make $built" >&2
    exit 1
  fi
done

# Each file is copied beside its final name and renamed over it, so that neither a running
# program nor an assistant starting its adapter ever sees half a file.
put() {
  local from=$1 to=$2 mode=$3
  install -m "$mode" "$from" "$to.installing"
  mv -f "$to.installing" "$to"
}
mkdir -p "$target/resources"
chmod 0755 "$target" "$target/resources"
put "$build/velmor-app" "$target/velmor-app" 0755
put "$build/resources/velmor-client" "$target/resources/velmor-client" 0755
[ -f "$target/$marker" ] || : >"$target/$marker"
chmod 0644 "$target/$marker"

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
icon_dir=$data_home/icons/hicolor/128x128/apps
apps_dir=$data_home/applications
mkdir -p "$icon_dir" "$apps_dir"
put "$source_dir/app/resources/product-logo.png" "$icon_dir/velmorix.png" 0644
entry=$apps_dir/velmorix.desktop
cat >"$entry.installing" <<EOF
[Desktop Entry]
Type=Application
Name=Velmorix
Comment=Memory vaults for your AI assistants
Exec="$target/velmor-app"
Icon=velmorix
Terminal=false
Categories=Utility;
EOF
chmod 0644 "$entry.installing"
mv -f "$entry.installing" "$entry"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$apps_dir" || true

version=$(sed -n 's/^VELMOR_INSTALLED_VERSION:STRING=//p' build/release/CMakeCache.txt)
if [ "$earlier" = yes ]; then
  echo "Replaced the earlier install in $target with Velmorix $version."
else
  echo "Installed Velmorix $version into $target."
fi
echo "  program: $target/velmor-app"
echo "  adapter: $target/resources/velmor-client"
echo "  menu entry: $entry (icon $icon_dir/velmorix.png)"
