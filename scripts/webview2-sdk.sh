#!/usr/bin/env bash
# Fetches the WebView2 SDK (the header and the loader DLL) for the Windows cross-build, by name and
# pinned version through the .NET SDK's own NuGet client, into a cache folder keyed by the version.
# Prints the package folder (the one holding build/native/) on its last line.
#   TESSELWICK_WEBVIEW2_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/tesselwick-webview2)
set -euo pipefail
package=Microsoft.Web.WebView2
version=1.0.3719.77
# What the registry's package of that version must hash to (SHA-512, base64), as NuGet records it.
sha512=Cpq7EGgijiCN0lg1RlTZuZcRkzyo/USU9cEJMSPh6FG4PLjmTEpJ5NKuJqQ06ONnVVARCcTLf31IjjhFJUrApw==
cache=${TESSELWICK_WEBVIEW2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesselwick-webview2}/$version
log() { echo "webview2-sdk: $*" >&2; }

folder=$cache/packages/${package,,}/$version
complete() {
  [[ -f $folder/build/native/include/WebView2.h && -f $folder/build/native/x64/WebView2Loader.dll &&
     $(cat "$folder/${package,,}.$version.nupkg.sha512" 2>/dev/null) == "$sha512" ]]
}

if ! complete; then
  if ! command -v dotnet >/dev/null; then
    log "dotnet is missing: install the .NET SDK (8.0 or newer), whose NuGet client fetches" \
        "$package $version for the Windows build"
    exit 1
  fi
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  work=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-webview2.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A project that only references the package; the framework is the installed SDK's own, so the
  # restore needs nothing else from the registry.
  framework=net$(dotnet --version | cut -d. -f1).0
  cat >"$work/webview2-sdk.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>$framework</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="$package" Version="[$version]" />
  </ItemGroup>
</Project>
EOF
  rm -rf "$folder"
  mkdir -p "$cache"
  log "restoring $package $version"
  dotnet restore "$work/webview2-sdk.csproj" --packages "$cache/packages" -v quiet >&2
  if ! complete; then
    log "the restored $package $version is incomplete or does not match its pinned hash"
    rm -rf "$folder"
    exit 1
  fi
fi
echo "$folder"
