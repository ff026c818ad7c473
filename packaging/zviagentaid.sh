#!/bin/sh
# Service control for the agent's system services, run by the agent as
#     zviagentaid.sh <verb> <service>
# verbs: status start stop restart enable disable stopanddisable.
# "status" exits 0 when the service runs, 3 when it is installed but stopped
# and 4 when there is no such service; the other verbs exit 0 on success.
# After "start", and on "status" of a running service, the service's process
# id is in /var/run/<service>.pid, where the agent looks for it.
# An agent of this folder started by hand (its pid file elsewhere: a daemon
# without "pidfile=" writes ruzazerez.pid beside its program) counts as the
# running service too: it is found through the folder's instance lock,
# which the agent holds while it runs, and "stop" ends it.
# systemd is used when it runs; without it, the SysV "service" tool for a
# service that has an init script (which writes its own pid file), and
# otherwise the service's program itself: the agent "ruzazerez" is the
# program zviagent beside this script and the update service
# "ruzazerez.update" its copy in .update.service, each started as its
# systemd unit starts it, found running through its pid file and stopped
# with SIGTERM.

PATH="${PATH:+$PATH:}/usr/sbin:/usr/bin:/sbin:/bin"
export PATH

verb="$1"
service="$2"

if [ $# -ne 2 ] || [ -z "$service" ]; then
    echo "usage: $0 status|start|stop|restart|enable|disable|stopanddisable <service>" >&2
    exit 2
fi

pidfile="/var/run/${service}.pid"

dir=$(cd "$(dirname "$0")" && pwd -P)
case "$service" in
    ruzazerez) program="$dir/zviagent" ;;
    ruzazerez.update) program="$dir/.update.service/zviagent" ;;
    *) program= ;;
esac

# Whether a process of the service's program holds the instance lock that
# the agent takes beside its program (the program's path and ".lock") and
# records its process id in; sets pid. Where /proc shows the process, it
# must run the program and have the lock file open; elsewhere the lock
# itself is tried, when flock is at hand.
lock_holder() {
    [ -n "$program" ] || return 1
    lock="$program.lock"
    [ -f "$lock" ] || return 1
    pid=$(sed -n '1s/^\([0-9][0-9]*\).*/\1/p' "$lock" 2>/dev/null)
    [ -n "$pid" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    if [ -d "/proc/$pid" ]; then
        case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
            "$program"|"$program (deleted)") ;;
            *) return 1 ;;
        esac
        for fd in "/proc/$pid/fd/"*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ] && return 0
        done
        return 1
    fi
    command -v flock >/dev/null 2>&1 || return 1
    ! flock -n "$lock" true 2>/dev/null
}

# Waits up to $1 tenths of a second for process $pid to end.
ended_within() {
    n=0
    while kill -0 "$pid" 2>/dev/null; do
        [ $n -ge "$1" ] && return 1
        sleep 0.1
        n=$((n + 1))
    done
    return 0
}

# SIGTERM to process $pid, then SIGKILL after as long as systemd waits
# (90 s).
terminate() {
    kill -TERM "$pid" 2>/dev/null || return 0
    if ! ended_within 900; then
        echo "$0: [$service] (process $pid) did not end 90 s after SIGTERM; killing it" >&2
        kill -KILL "$pid" 2>/dev/null
        ended_within 50 || return 1
    fi
}

# An agent of the folder that runs outside the service's unit, stopped.
stop_by_hand_started() {
    lock_holder || return 0
    echo "$0: [$service] stopping the agent started by hand from $dir (process $pid)" >&2
    terminate
}

# systemd runs when it has made its run-time folder (sd_booted(3)); a
# systemctl that is installed while another init runs cannot answer.
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    unit="${service}.service"

    unit_status() {
        load=$(systemctl show --property=LoadState --value "$unit" 2>/dev/null)
        case "$load" in
            ""|not-found) return 4 ;;
        esac
        systemctl is-active --quiet "$unit" && return 0
        # A unit that died and waits for the restart systemd makes of it
        # (Restart=) runs again in a moment: it counts as running, so that
        # nothing starts beside it and a stop cancels the restart.
        [ "$(systemctl show --property=SubState --value "$unit" 2>/dev/null)" = auto-restart ] &&
            return 0
        return 3
    }

    write_pid() {
        pid=$(systemctl show --property=MainPID --value "$unit" 2>/dev/null)
        case "$pid" in
            ""|0|*[!0-9]*) return 0 ;;
        esac
        # Written beside it and renamed over it: every status of a running
        # service rewrites the file, and a reader must never find it empty.
        tmp="${pidfile}.$$"
        if echo "$pid" > "$tmp" && mv -f "$tmp" "$pidfile"; then
            return 0
        fi
        rm -f "$tmp"
    }

    case "$verb" in
        status)
            unit_status
            rc=$?
            if [ $rc -eq 0 ]; then
                write_pid
            elif [ $rc -eq 3 ] && lock_holder; then
                rc=0
            fi
            exit $rc
            ;;
        start)
            # The start limit counts only the restarts systemd makes by
            # itself: a start asked for here begins afresh.
            systemctl reset-failed "$unit" 2>/dev/null || true
            systemctl start "$unit" || exit $?
            write_pid
            exit 0
            ;;
        stop)
            systemctl stop "$unit"
            rc=$?
            stop_by_hand_started || rc=$?
            exit $rc
            ;;
        restart)
            # The unit's agent could not start while another holds the
            # folder.
            if ! systemctl is-active --quiet "$unit"; then
                stop_by_hand_started || exit $?
            fi
            systemctl restart "$unit"
            exit $?
            ;;
        enable|disable)
            systemctl "$verb" "$unit"
            exit $?
            ;;
        stopanddisable)
            # Disabled first: when a service stops itself this way, its own
            # stop may end this script before a second step could run.
            systemctl disable "$unit"
            rc=$?
            systemctl stop "$unit" || rc=$?
            stop_by_hand_started || rc=$?
            exit $rc
            ;;
    esac
elif [ -x "/etc/init.d/$service" ]; then
    sysv_enable() {
        if command -v chkconfig >/dev/null 2>&1; then
            chkconfig "$service" "$1"
        elif [ "$1" = on ]; then
            update-rc.d "$service" defaults
        else
            update-rc.d -f "$service" remove
        fi
    }

    case "$verb" in
        status)
            service "$service" status >/dev/null 2>&1
            rc=$?
            case $rc in
                0) ;;
                1|2|3) rc=3 ;;
                *) rc=4 ;;
            esac
            exit $rc
            ;;
        start)
            # An init script writes its own pid file.
            service "$service" start
            exit $?
            ;;
        stop|restart)
            service "$service" "$verb"
            exit $?
            ;;
        enable)
            sysv_enable on
            exit $?
            ;;
        disable)
            sysv_enable off
            exit $?
            ;;
        stopanddisable)
            sysv_enable off
            rc=$?
            service "$service" stop || rc=$?
            exit $rc
            ;;
    esac
else
    # Whether the pid file names a running process of the service's
    # program; sets pid.
    pid_file_names_it() {
        pid=$(cat "$pidfile" 2>/dev/null) || return 1
        case "$pid" in
            ""|*[!0-9]*) return 1 ;;
        esac
        kill -0 "$pid" 2>/dev/null || return 1
        # A pid file left behind may name a process id that another program
        # has taken since: where /proc shows the process, it must run the
        # service's program (or its file that an upgrade replaced).
        if [ -d "/proc/$pid" ]; then
            case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
                "$program"|"$program (deleted)") return 0 ;;
            esac
            return 1
        fi
        return 0
    }

    # Whether the updater died and its watcher (see watch_service) is
    # about to start it again: the pid file still names the dead updater,
    # and the watch's marker names a watcher that still runs the watch.
    restart_due() {
        [ "$service" = ruzazerez.update ] || return 1
        [ -f "$pidfile" ] || return 1
        w=$(cat "$pidfile.watch" 2>/dev/null) || return 1
        case "$w" in
            ""|*[!0-9]*) return 1 ;;
        esac
        kill -0 "$w" 2>/dev/null || return 1
        if [ -r "/proc/$w/cmdline" ]; then
            tr '\0' ' ' < "/proc/$w/cmdline" | grep -qF "zviagentaid.sh watch $service" || return 1
        fi
        pid=$(cat "$pidfile" 2>/dev/null)
    }

    # Whether the service runs, started here or by hand, or is about to be
    # started again by its watcher; sets pid.
    running() { pid_file_names_it || lock_holder || restart_due; }

    start_service() {
        running && return 0
        # Started as the unit starts it: from the root folder, the program
        # writing its pid file as a daemon, with the environment systemd
        # gives a service (a fixed PATH and nothing else, whoever runs this
        # script: an updater's own settings must not reach the agent). The
        # update service's package tool keeps an operator's changed
        # configuration files without asking, as its unit sets.
        service_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        if [ "$service" = ruzazerez.update ]; then
            (cd / && exec env -i PATH="$service_path" DPKG_FORCE=@UPDATE_DPKG_FORCE@ \
                "$program" -daemon "pidfile=$pidfile") || return $?
            watch_updater
        else
            (cd / && exec env -i PATH="$service_path" "$program" -daemon "pidfile=$pidfile")
        fi
    }

    # What the update unit's Restart=on-failure does under systemd: an
    # updater that dies without being stopped (its pid file still names it)
    # is started again, up to three times, so that its next run finishes the
    # install or puts the saved package back. The watcher leaves the
    # caller's session and process group.
    watch_updater() {
        if command -v setsid >/dev/null 2>&1; then
            setsid "$0" watch "$service" </dev/null >/dev/null 2>&1 &
        else
            "$0" watch "$service" </dev/null >/dev/null 2>&1 &
        fi
    }

    # The process the pid file names once it names one, waited for up to
    # $1 tenths of a second; sets watched.
    watched_process() {
        n=0
        while :; do
            watched=$(cat "$pidfile" 2>/dev/null) || watched=
            case "$watched" in
                ""|*[!0-9]*) ;;
                *) return 0 ;;
            esac
            [ $n -lt "$1" ] || return 1
            sleep 0.1
            n=$((n + 1))
        done
    }

    watch_service() {
        # The starter has returned once the program wrote its pid file; a
        # slow machine may still be on its way there. The process is
        # watched from there on, also one that has ended already.
        watched_process 100 || return 0
        tries=0
        while :; do
            while kill -0 "$watched" 2>/dev/null; do sleep 1; done
            [ "$(cat "$pidfile" 2>/dev/null)" = "$watched" ] || return 0
            [ $tries -lt 3 ] || return 1
            tries=$((tries + 1))
            echo "$0: [$service] (process $watched) ended without being stopped; starting it again" >&2
            # The pid file stays while the watcher waits: a stop (which
            # removes it) or a start of the service by anybody else in the
            # meantime (which names another process there) ends the watch.
            sleep 5
            [ "$(cat "$pidfile" 2>/dev/null)" = "$watched" ] || return 0
            rm -f "$pidfile"
            service_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
            (cd / && exec env -i PATH="$service_path" DPKG_FORCE=@UPDATE_DPKG_FORCE@ \
                "$program" -daemon "pidfile=$pidfile") || return $?
            # The start returned once the pid file was written: a pid file
            # that is gone already was removed by a stop.
            watched_process 0 || return 0
        done
    }

    # The pid file goes first: a service that ends while its pid file still
    # names it has died without being stopped.
    stop_service() {
        # A pid file left by a service that died is removed too: its
        # watcher must not start the service again after it was stopped.
        running || { rm -f "$pidfile"; return 0; }
        rm -f "$pidfile"
        terminate
    }

    if [ -z "$program" ] || [ ! -x "$program" ]; then
        [ "$verb" = status ] && exit 4
        echo "$0: no service [$service] here (no program [$program])" >&2
        exit 5
    fi

    case "$verb" in
        status)
            running && exit 0
            exit 3
            ;;
        start)
            start_service
            exit $?
            ;;
        stop|stopanddisable)
            stop_service
            exit $?
            ;;
        restart)
            stop_service || exit $?
            start_service
            exit $?
            ;;
        watch)
            [ "$service" = ruzazerez.update ] || exit 2
            # While the watch runs, a dead updater that it is about to start
            # again counts as running (restart_due): an upgrade asked for in
            # the meantime must not start a second updater. A later watch
            # takes the marker over.
            echo $$ > "$pidfile.watch"
            rc=0
            watch_service || rc=$?
            [ "$(cat "$pidfile.watch" 2>/dev/null)" = "$$" ] && rm -f "$pidfile.watch"
            exit $rc
            ;;
        enable|disable)
            # Without an init system nothing starts a service at boot.
            echo "$0: no init system runs here; [$service] is started only by \"start\"" >&2
            exit 0
            ;;
    esac
fi

echo "$0: unknown verb [$verb]" >&2
exit 2
