# Shared by the checking scripts in .ci/: sourced, not run.

# Installs the Debian packages that are missing; runs apt-get update once.
ensure_apt_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    if [ -z "${KORVANE_APT_UPDATED:-}" ]; then
        apt-get update -qq
        export KORVANE_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The kernels (KORVANE_KERNEL values) this CPU runs, as the module decides them.
supported_kernels() {
    local flags
    flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
    local has_avx2=0
    echo scalar
    case "$flags" in *" avx2 "*) case "$flags" in *" bmi2 "*) has_avx2=1 ;; esac ;; esac
    [ "$has_avx2" = 1 ] && echo avx2
    if [ "$has_avx2" = 1 ]; then
        case "$flags" in *" avx512f "*) case "$flags" in *" avx512bw "*) case "$flags" in
            *" avx512vl "*) echo avx512 ;; esac ;; esac ;; esac
    fi
    return 0
}
