#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite on a fresh Debian machine: installs what is missing,
# then runs every stage of scripts/ci/ in order (NN-name.sh). A stage fails
# the run; all stages run in the build tree build/ci-<stage>.
#   scripts/test.sh            all stages
#   scripts/test.sh linux e2e  only the stages whose names contain these words
#   VELTO_JOBS=N scripts/test.sh   N compile and test jobs (default: every core)
# The stages share scripts/ci/common.sh (the source tree, the job count, the
# Debian packages); so does this script.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ci/common.sh"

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
    echo "failed stages: ${failed[*]} (all stages took $SECONDS s)"
    exit 1
fi
echo "all stages passed in $SECONDS s"
