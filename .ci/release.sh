#!/usr/bin/env bash
# Makes the release of HEAD twice and checks that both give the same bytes: each time in a clone
# of its own, at a path of its own, one after the other (so at another time of day), with nothing
# shared between the two but the commit.  Then every file of the one is compared with the file
# of the same name in the other, the SHA256SUMS of each with the other's, and each SHA256SUMS
# with the files beside it.  It prints how long each release and the whole check took.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=$(git rev-parse HEAD)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
check_start=$SECONDS

# Paths of different lengths, so that a path that reached a file would also move what follows it.
releases=()
for clone in "$scratch/first" "$scratch/the-second-clone"; do
    echo "== the release of $commit in a clone at $clone"
    git clone --quiet . "$clone"
    git -C "$clone" checkout --quiet --detach "$commit"
    release_start=$SECONDS
    "$clone/tools/release" "$clone-release"
    echo "the release took $((SECONDS - release_start)) s"
    releases+=("$clone-release")
done

echo "== the two releases compared"
first=${releases[0]}
second=${releases[1]}
names=$(ls "$first")
if [[ $names != "$(ls "$second")" ]]; then
    echo "the two releases hold different files:" >&2
    diff <(echo "$names") <(ls "$second") >&2 || true
    exit 1
fi
different=0
for name in $names; do
    if ! cmp "$first/$name" "$second/$name"; then
        different=1
    fi
done
diff "$first/SHA256SUMS" "$second/SHA256SUMS" || different=1
(cd "$first" && sha256sum --check --strict SHA256SUMS)
if [[ $(awk '{print $2}' "$first/SHA256SUMS") != "$(grep -vx SHA256SUMS <<<"$names")" ]]; then
    echo "SHA256SUMS does not name every other file of the release" >&2
    exit 1
fi
if ((different)); then
    echo "the two releases of $commit differ" >&2
    exit 1
fi
echo "the two releases of $commit hold the same bytes:"
cat "$first/SHA256SUMS"
echo "the check took $((SECONDS - check_start)) s"
