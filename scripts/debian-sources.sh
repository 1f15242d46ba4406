# Sourced by the cross-build scripts (scripts/windows-deps.sh, scripts/macos-deps.sh): fetches Debian source packages of the
# machine's own release through a private apt set-up whose deb-src entries are derived from the
# machine's apt sources. The system's apt set-up (sources, lists, cache) is never touched.
#
#   debian_sources_versions WORK SOURCE...  sets `versions` ("src=version ...") and `apt_opts`
#   debian_sources_fetch WORK SOURCE...     downloads and unpacks each source into WORK/src
# Both need `codename` set and the functions log and die defined.

derive_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v cn="$codename" '
            /^[ \t]*deb[ \t]/ {
                sub(/^[ \t]*deb[ \t]+/, "")
                opts = ""
                if ($0 ~ /^\[/) { opts = substr($0, 1, index($0, "]")); sub(/^\[[^]]*\][ \t]*/, "") }
                split($0, w, /[ \t]+/)
                if (w[2] == cn || index(w[2], cn "-") == 1) print "deb-src " opts " " $0
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v cn="$codename" '
            function flush(   n, s, i, o) {
                if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled != "no" && uris != "") {
                    o = (signed != "" && signed !~ /BEGIN/) ? "[signed-by=" signed "] " : ""
                    n = split(suites, s, /[ \t]+/)
                    for (i = 1; i <= n; i++)
                        if (s[i] == cn || index(s[i], cn "-") == 1)
                            print "deb-src " o uris " " s[i] " " comps
                }
                types = uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[^ \t]/ {
                k = tolower(substr($0, 1, index($0, ":") - 1)); v = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", v)
                if (k == "types") types = v; else if (k == "uris") uris = v
                else if (k == "suites") suites = v; else if (k == "components") comps = v
                else if (k == "signed-by") signed = v; else if (k == "enabled") enabled = tolower(v)
            }
            END { flush() }' "$f"
    done
}
debian_sources_versions() {
    local work=$1 src v
    shift
    local apt_dir=$work/apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
    derive_sources >"$apt_dir/sources.list"
    [ -s "$apt_dir/sources.list" ] || die "no $codename entries found in the apt sources to derive deb-src from"
    apt_opts=(
        -o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/parts"
        -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache"
        -o "Debug::NoLocking=1"
    )
    # The unprivileged download user cannot write into this private, root-owned folder.
    [ "$(id -u)" -eq 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")
    log "fetching the source package index"
    apt-get "${apt_opts[@]}" -qq update >"$work/apt-update.log" 2>&1 || {
        cat "$work/apt-update.log" >&2
        die "apt-get update of the private deb-src list failed"
    }
    versions=""
    for src in "$@"; do
        v=$(apt-cache "${apt_opts[@]}" showsrc "$src" 2>/dev/null |
            awk '/^Package: /{p=$2} /^Version: /{if (p=="'"$src"'") print $2}' | sort -V | tail -n1)
        [ -n "$v" ] || die "no source package $src found for $codename"
        versions+="$src=$v "
    done
    versions=${versions% }
}

debian_sources_fetch() {
    local work=$1 src
    shift
    mkdir -p "$work/src"
    for src in "$@"; do
        log "downloading the $src source package"
        (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source "$src" >"$work/source-$src.log" 2>&1) || {
            cat "$work/source-$src.log" >&2
            die "apt-get source $src failed (dpkg-dev provides dpkg-source)"
        }
    done
}
