#!/bin/sh
# Service control for the agent's system services, run by the agent as
#     zviagentaid.sh <verb> <service>
# verbs: status start stop restart enable disable stopanddisable.
# "status" exits 0 when the service runs, 3 when it is installed but stopped
# and 4 when there is no such service; the other verbs exit 0 on success.
# After "start", and on "status" of a running service, the service's process
# id is written to /var/run/<service>.pid, where the agent looks for it (with
# SysV init, the init script writes its own pid file).
# systemd is used when systemctl is there, the SysV "service" tool otherwise.

PATH="${PATH:+$PATH:}/usr/sbin:/usr/bin:/sbin:/bin"
export PATH

verb="$1"
service="$2"

if [ $# -ne 2 ] || [ -z "$service" ]; then
    echo "usage: $0 status|start|stop|restart|enable|disable|stopanddisable <service>" >&2
    exit 2
fi

pidfile="/var/run/${service}.pid"

if command -v systemctl >/dev/null 2>&1; then
    unit="${service}.service"

    unit_status() {
        load=$(systemctl show --property=LoadState --value "$unit" 2>/dev/null)
        case "$load" in
            ""|not-found) return 4 ;;
        esac
        systemctl is-active --quiet "$unit" && return 0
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
            [ $rc -eq 0 ] && write_pid
            exit $rc
            ;;
        start)
            systemctl start "$unit" || exit $?
            write_pid
            exit 0
            ;;
        stop|restart|enable|disable)
            systemctl "$verb" "$unit"
            exit $?
            ;;
        stopanddisable)
            # Disabled first: when a service stops itself this way, its own
            # stop may end this script before a second step could run.
            systemctl disable "$unit"
            rc=$?
            systemctl stop "$unit" || rc=$?
            exit $rc
            ;;
    esac
else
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
            [ -x "/etc/init.d/$service" ] || exit 4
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
fi

echo "$0: unknown verb [$verb]" >&2
exit 2
