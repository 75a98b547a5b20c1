#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite on a fresh Debian machine: installs what is missing,
# then runs every stage of scripts/ci/ in order (NN-name.sh). A stage fails
# the run; all stages run in the build tree build/ci-<stage>.
#   scripts/test.sh            all stages
#   scripts/test.sh linux e2e  only the stages whose names contain these words
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

export VELTO_ROOT="$ROOT"
export VELTO_JOBS="${VELTO_JOBS:-$(nproc)}"

failed=()
for stage in scripts/ci/[0-9][0-9]-*.sh; do
    name="$(basename "$stage" .sh)"
    if (($# > 0)); then
        keep=0
        for word in "$@"; do [[ $name == *"$word"* ]] && keep=1; done
        ((keep)) || continue
    fi
    echo "==== stage $name"
    start=$SECONDS
    if bash "$stage"; then
        echo "==== stage $name passed in $((SECONDS - start)) s"
    else
        echo "==== stage $name FAILED after $((SECONDS - start)) s"
        failed+=("$name")
    fi
done

if ((${#failed[@]})); then
    echo "failed stages: ${failed[*]}"
    exit 1
fi
echo "all stages passed"
