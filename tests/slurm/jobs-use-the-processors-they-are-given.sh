#!/usr/bin/env bash
# A job of the local cluster runs on the processors Slurm gives it, and the renderers count
# exactly those: srun with --cpus-per-task, and every task of a job array.
#   jobs-use-the-processors-they-are-given.sh PROCESSOR-COUNT SOURCE-DIR
set -u
count_program="$1"
source "$2/scripts/lib/slurm-cluster.sh"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'slurm_cluster_stop "$work"; rm -rf "$work"' EXIT
slurm_cluster_start "$work" || exit 1

got=$(timeout 120 srun --cpus-per-task=3 "$count_program" 2>"$work/srun.err")
[ "$got" = 3 ] ||
    fail "srun --cpus-per-task=3: the job counted '${got}' processors, not 3: $(cat "$work/srun.err")"

job=$(sbatch --parsable --cpus-per-task=2 --array=0-2 --output="$work/task-%a.out" --wrap="$count_program") ||
    { echo "FAIL: sbatch refused the job array" >&2; exit 1; }
slurm_wait_jobs 120 "$job" || exit 1
for task in 0 1 2; do
    got=$(cat "$work/task-$task.out" 2>/dev/null)
    [ "$got" = 2 ] || fail "array task $task with --cpus-per-task=2 counted '${got}' processors, not 2"
done

[ $failures -eq 0 ]
