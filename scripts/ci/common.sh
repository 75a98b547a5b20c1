# SPDX-License-Identifier: Apache-2.0
# What every stage of scripts/ci/ shares; sourced as the stage's first line
# (and by scripts/test.sh), so a stage runs the same on its own as in the
# whole suite:
#   VELTO_ROOT  the source tree (default: the one this file lies in); the
#               stage runs in it
#   VELTO_JOBS  compile and test jobs (default: every core)
#   STAGE       the stage's name (NN-name), the head of its messages
# and the Debian packages: scripts/install-deps.sh installs what is missing,
# together with the packages of VELTO_STAGE_PACKAGES (large ones that only
# some stages need, such as chromium), set before sourcing this file. A
# package that cannot be installed fails the stage, chromium included:
# the checks that need it are never skipped quietly.
#
# Functions:
#   ci_need_tools TOOL...   every TOOL is on PATH, or the stage fails
#   ci_try_package PKG WHAT installs an optional package where it can be;
#                           where not, says that WHAT is skipped
#   ci_e2e_jobs [MAX]       how many end-to-end tests run at once:
#                           VELTO_E2E_JOBS (default 4; they mostly wait on
#                           QEMU and gdb, so on few cores as on many), at
#                           most MAX
#   ci_fail MESSAGE...      the stage's message on standard error; exit 1

VELTO_ROOT="${VELTO_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
VELTO_JOBS="${VELTO_JOBS:-$(nproc)}"
export VELTO_ROOT VELTO_JOBS
STAGE="$(basename "${BASH_SOURCE[1]:-$0}" .sh)"
cd "$VELTO_ROOT"

ci_fail() {
    echo "$STAGE: $*" >&2
    exit 1
}

ci_need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || ci_fail "$tool missing (scripts/install-deps.sh installs it)"
    done
}

ci_try_package() {
    bash scripts/install-deps.sh "$1" >/dev/null 2>&1 ||
        echo "$STAGE: $1 is not installable here; $2 skipped"
}

ci_e2e_jobs() {
    local jobs="${VELTO_E2E_JOBS:-4}" most="${1:-0}"
    if ((most > 0 && most < jobs)); then
        jobs=$most
    fi
    echo "$jobs"
}

read -r -a _ci_packages <<<"${VELTO_STAGE_PACKAGES:-}"
bash scripts/install-deps.sh "${_ci_packages[@]}" ||
    ci_fail "scripts/install-deps.sh could not install what the stage needs" \
        "(${_ci_packages[*]:-the common packages})"
unset _ci_packages
