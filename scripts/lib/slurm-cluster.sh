# A Slurm cluster of one node on this machine, for the tests of scripts/kartovel-slurm and the
# cluster benchmark. Everything it needs lives in one directory of the caller's: the configuration,
# the controller's state, the node's spool, the logs and munge's socket. The daemons run in the
# foreground as children of the calling shell (munged as the munge user, slurmctld and slurmd as
# root), are stopped by their process ids, and are sent SIGTERM by the kernel should the shell die
# first. Needs root and the packages slurm-wlm and munge (Slurm 22.05: no cgroups, so no
# cgroup.conf; processes tracked through /proc; tasks bound to their processors). Jobs are placed by
# processors and memory: as many run at once as their --mem fits in the node's memory (a job that
# asks none holds its processors' share of it); nothing enforces the memory a job asked for.
#
#   slurm_cluster_start DIR   starts the cluster and exports SLURM_CONF; 1, with the reason and
#                             the daemons' logs on standard error, when it cannot
#   slurm_cluster_stop DIR    cancels what is left of the jobs and stops the daemons it started
#   slurm_wait_jobs SECONDS JOB...
#                             waits until none of the jobs is pending or running; 1 when they
#                             are still there after SECONDS

SLURM_CLUSTER_NODE=localhost
SLURM_CLUSTER_KEY=/etc/munge/munge.key

# A TCP port from 20000 to 59999 that nothing listens on. Two clusters started at the same moment
# may still pick the same one: slurm_cluster_start then tries again with others.
slurm_cluster_free_port() {
    local port hex
    while :; do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        printf -v hex '%04X' "$port"
        # Listening sockets have the state 0A in the kernel's tables.
        if ! awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' \
            /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
            echo "$port"
            return
        fi
    done
}

slurm_cluster_fail() { # DIR MESSAGE
    local dir="$1" log
    echo "slurm-cluster: $2" >&2
    for log in "$dir"/log/*; do
        [ -s "$log" ] || continue
        echo "--- ${log#"$dir"/} (last 30 lines)" >&2
        tail -n 30 "$log" >&2
    done
    slurm_cluster_stop "$dir"
    return 1
}

# The munge key the daemons of every cluster on this machine share, made once when missing.
slurm_cluster_ensure_key() {
    if ! getent passwd munge >/dev/null; then
        echo "slurm-cluster: there is no munge user; is the munge package installed?" >&2
        return 1
    fi
    if [ ! -s "$SLURM_CLUSTER_KEY" ]; then
        mkdir -p "$(dirname "$SLURM_CLUSTER_KEY")" &&
            mungekey --create --keyfile="$SLURM_CLUSTER_KEY" &&
            chown munge:munge "$SLURM_CLUSTER_KEY" &&
            chmod 400 "$SLURM_CLUSTER_KEY" || {
            echo "slurm-cluster: could not create $SLURM_CLUSTER_KEY" >&2
            return 1
        }
    fi
}

slurm_cluster_write_config() { # DIR CTLD_PORT SLURMD_PORT
    local dir="$1" hardware cpus memory
    # The node as slurmd finds it (processors, their layout, memory), under the node's name.
    hardware=$(slurmd -C | head -n 1) || return 1
    hardware="${hardware#NodeName=* }"
    cpus=$(sed -n 's/.*\bCPUs=\([0-9]*\).*/\1/p' <<<"$hardware")
    memory=$(sed -n 's/.*\bRealMemory=\([0-9]*\).*/\1/p' <<<"$hardware")
    [ -n "$cpus" ] && [ -n "$memory" ] && [ "$cpus" -gt 0 ] || {
        echo "slurm-cluster: slurmd -C did not give the node's processors and memory: $hardware" >&2
        return 1
    }
    cat >"$dir/slurm.conf" <<EOF
ClusterName=kartovel
SlurmctldHost=$SLURM_CLUSTER_NODE
SlurmctldPort=$2
SlurmdPort=$3
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=$((memory / cpus))
ReturnToService=2
KillWait=5
MinJobAge=600
NodeName=$SLURM_CLUSTER_NODE NodeAddr=127.0.0.1 $hardware State=UNKNOWN
PartitionName=local Nodes=$SLURM_CLUSTER_NODE Default=YES MaxTime=INFINITE State=UP
EOF
}

# Starts one daemon in the foreground in the background of this shell and records its process id
# as DIR/run/NAME.id; slurm_cluster_stop stops exactly the processes recorded there. setpriv runs
# it as USER and has the kernel send it SIGTERM when this shell ends (a change of user would
# clear that signal again, so both are set in one setpriv).
slurm_cluster_spawn() { # DIR NAME USER COMMAND...
    local dir="$1" name="$2" user="$3"
    shift 3
    setpriv --reuid="$user" --regid="$user" --clear-groups --pdeathsig=TERM "$@" \
        >"$dir/log/$name.out" 2>&1 &
    echo $! >"$dir/run/$name.id"
}

slurm_cluster_running() { # DIR NAME
    local id
    id=$(cat "$1/run/$2.id" 2>/dev/null) && kill -0 "$id" 2>/dev/null
}

slurm_cluster_start() { # DIR
    local dir="$1" attempt
    if [ "$(id -u)" -ne 0 ]; then
        echo "slurm-cluster: the cluster runs its daemons as root; run this as root" >&2
        return 1
    fi
    slurm_cluster_ensure_key || return 1
    for attempt in 1 2 3; do
        slurm_cluster_start_once "$dir"
        case $? in
        0) return 0 ;;
        2) echo "slurm-cluster: a port was taken; trying others" >&2 ;;
        *) return 1 ;;
        esac
    done
    slurm_cluster_fail "$dir" "no free ports after three attempts"
}

# 0 when the cluster is up, 2 when a daemon lost its port to another process, 1 otherwise.
slurm_cluster_start_once() { # DIR
    local dir="$1" ctldPort slurmdPort waited name state
    rm -rf "$dir/state" "$dir/spool" "$dir/run" "$dir/log" "$dir/munge"
    mkdir -p "$dir/state" "$dir/spool" "$dir/run" "$dir/log" "$dir/munge" || return 1
    # munged runs as its own user, which must reach its socket through the directory.
    chmod go+x "$dir" && chown munge:munge "$dir/munge" && chmod 755 "$dir/munge" || return 1
    ctldPort=$(slurm_cluster_free_port)
    slurmdPort=$(slurm_cluster_free_port)
    [ "$ctldPort" != "$slurmdPort" ] || slurmdPort=$((ctldPort + 1))
    slurm_cluster_write_config "$dir" "$ctldPort" "$slurmdPort" ||
        { slurm_cluster_fail "$dir" "could not write the configuration"; return 1; }
    export SLURM_CONF="$dir/slurm.conf"

    slurm_cluster_spawn "$dir" munged munge munged --foreground --socket="$dir/munge/munge.socket" \
        --key-file="$SLURM_CLUSTER_KEY" \
        --log-file="$dir/munge/munged.log" --pid-file="$dir/munge/munged.pid" \
        --seed-file="$dir/munge/munged.seed"
    for waited in $(seq 50); do
        [ -S "$dir/munge/munge.socket" ] && break
        slurm_cluster_running "$dir" munged || break
        sleep 0.2
    done
    local socket="$dir/munge/munge.socket"
    if ! munge -n --socket="$socket" | unmunge --socket="$socket" >/dev/null 2>&1; then
        slurm_cluster_fail "$dir" "munged did not start"
        return 1
    fi

    slurm_cluster_spawn "$dir" slurmctld root slurmctld -D
    slurm_cluster_spawn "$dir" slurmd root slurmd -D -N "$SLURM_CLUSTER_NODE"
    # The node registers with the controller and, being new, comes up idle.
    for waited in $(seq 120); do
        for name in slurmctld slurmd; do
            if ! slurm_cluster_running "$dir" "$name"; then
                if grep -qs "Address already in use" "$dir/log/$name.out" "$dir/log/$name.log"; then
                    slurm_cluster_stop "$dir"
                    return 2
                fi
                slurm_cluster_fail "$dir" "$name exited while the cluster was starting"
                return 1
            fi
        done
        state=$(sinfo --noheader --nodes="$SLURM_CLUSTER_NODE" --format=%T 2>/dev/null)
        [ "$state" = idle ] && return 0
        sleep 0.5
    done
    slurm_cluster_fail "$dir" "the node was not idle after 60 seconds (state: ${state:-unknown})"
    return 1
}

slurm_cluster_stop() { # DIR
    local dir="$1" name id jobs waited
    if slurm_cluster_running "$dir" slurmctld; then
        jobs=$(SLURM_CONF="$dir/slurm.conf" squeue --noheader --format=%A 2>/dev/null)
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086
            SLURM_CONF="$dir/slurm.conf" scancel $jobs 2>/dev/null
            SLURM_CONF="$dir/slurm.conf" slurm_wait_jobs 20 $jobs
        fi
    fi
    for name in slurmd slurmctld munged; do
        id=$(cat "$dir/run/$name.id" 2>/dev/null) || continue
        kill -TERM "$id" 2>/dev/null
        for waited in $(seq 50); do
            kill -0 "$id" 2>/dev/null || break
            sleep 0.2
        done
        kill -KILL "$id" 2>/dev/null
        wait "$id" 2>/dev/null
        rm -f "$dir/run/$name.id"
    done
}

slurm_wait_jobs() { # SECONDS JOB...
    local seconds="$1" deadline left
    shift
    deadline=$((SECONDS + seconds))
    while :; do
        left=$(squeue --noheader --array --jobs="$(IFS=,; echo "$*")" --format=%i \
            --states=PENDING,RUNNING,CONFIGURING,COMPLETING,SUSPENDED 2>/dev/null) || left=unknown
        [ -z "$left" ] && return 0
        if [ $SECONDS -ge $deadline ]; then
            echo "slurm-cluster: jobs $* still not finished after $seconds seconds" >&2
            return 1
        fi
        sleep 0.5
    done
}
