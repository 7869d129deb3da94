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
    # Another apt-get may hold the package lists' lock or dpkg's: wait for it.
    if [ -z "${KORVANE_APT_UPDATED:-}" ]; then
        local try
        for try in $(seq 60); do
            apt-get -o DPkg::Lock::Timeout=600 update -qq && break
            [ "$try" = 60 ] && return 1
            sleep 10
        done
        export KORVANE_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
        "${missing[@]}" >/dev/null
}

# The kernels (KORVANE_KERNEL values) that the built modules run on this CPU,
# as the engine reports them, worst first, one a line. The arguments are the
# command that runs the interpreter the modules are installed for (or whose
# PYTHONPATH holds a build folder with both), e.g.
#   supported_kernels "$venv/bin/python"
#   supported_kernels env PYTHONPATH="$build" python3-dbg
supported_kernels() {
    "$@" tests/support/harness.py kernels
}
