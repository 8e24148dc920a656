#!/usr/bin/python3
"""A BlueZ-shaped Bluetooth LE peer on a private system bus, for tests.

Runs with Debian's own interpreter, /usr/bin/python3 (it has the `dbus`
module and python3-dbusmock; a pyenv python earlier on PATH does not).

Every peer lives in its own temporary folder with its own dbus-daemon, so
tests that each start one run in parallel without meeting. A supervisor
process owns the daemons: it stops them and removes the folder on `stop`, when
the owner process (--owner, by default the caller) ends, or when it is killed
itself, so nothing outlives a test that crashes.

Start a peer (prints one JSON line, {"dir": DIR, "address": ADDRESS}):

    bluez_peer.py start [--owner PID] [--no-bluez | --no-adapter | --powered-off]
                        [--match-limit N]

    --no-bluez     only the bus, no org.bluez service on it
    --no-adapter   org.bluez without any adapter
    --powered-off  the adapter hci0 exists but is switched off
    --match-limit  the bus daemon refuses a connection more than N match rules

Point the process under test at it with DBUS_SYSTEM_BUS_ADDRESS=ADDRESS.
Then drive it with `bluez_peer.py COMMAND DIR ...`:

    add-device DIR --address AA:BB:CC:DD:EE:FF [--name NAME] [--alias ALIAS]
               [--rssi N] [--toy [--without-tx]] [--resolve-delay S | --never-resolve]
               [--connect-error TEXT] [--disconnect-signal-delay S]
               [--disconnect-reply-delay S] [--connect-reply-delay S]
               [--connect-without-link] [--connected]
        Adds a device under hci0 and announces it (InterfacesAdded), as BlueZ
        does when a scan sees a new device. Without --alias the alias is the
        name, or the address with dashes when there is no name (BlueZ's own
        fallback). Without --name the device has no Name property (no
        advertised local name). --toy adds the toy's GATT service and its TX
        characteristic (--without-tx: the service alone). Connect sets
        Connected, then ServicesResolved (after S seconds with
        --resolve-delay; never with --never-resolve); --connect-error makes
        Connect fail with org.bluez.Error.Failed and TEXT. Disconnect clears
        both, the Connected change S seconds after its reply with
        --disconnect-signal-delay. With --disconnect-reply-delay, Disconnect
        answers only after S seconds, as a wedged adapter does; the whole
        mock stands still meanwhile, so commands sent to it then (writes,
        calls) answer only once the S seconds are over. With
        --connect-reply-delay, Connect answers only after S seconds, and the
        link comes up only then (the mock serves on meanwhile). With
        --connect-without-link, Connect answers at once and makes no link:
        Connected stays false and nothing is announced, as when the link
        fails just as it is made. Connect of a device that is connected
        already answers at once and announces nothing, as BlueZ does;
        --connected makes the device start so, with its services resolved (a
        link left up).
    remove-device DIR ADDRESS    the device object and those below it go away, announced by
                                 InterfacesRemoved (the deepest first), as when BlueZ forgets
                                 a device
    hang-call DIR METHOD [--address ADDRESS]
                                 METHOD (StartDiscovery or StopDiscovery of hci0, or Disconnect
                                 of the device ADDRESS) is never answered from now on; the
                                 calls are still recorded
    connected DIR ADDRESS        prints the device's Connected property as JSON
    stop-bluez DIR               org.bluez goes away (its process ends), the bus stays up
    restart-bluez DIR            org.bluez goes away and comes back as a new connection (a new
                                 unique name), with hci0 and no devices, as when bluetoothd
                                 restarts
    set-rssi DIR ADDRESS N       a new RSSI (PropertiesChanged), as a fresh advertisement
    fail-writes DIR ADDRESS [--message TEXT]
                                 the TX characteristic's WriteValue fails from now on
    hang-writes DIR ADDRESS      the TX characteristic's WriteValue is never answered from now
                                 on (a wedged BlueZ); the calls are still recorded, and the
                                 mock goes on answering everything else
    restore-writes DIR ADDRESS   WriteValue answers normally again (after fail- or hang-writes)
    forget-rssi-on-stop DIR {before,after}
                                 from now on StopDiscovery also invalidates RSSI and TxPower
                                 on every device of hci0 that has them, as BlueZ does when a
                                 discovery ends; the PropertiesChanged signals go out before
                                 the reply or after it (real BlueZ: after, from its idle loop)
    drop-link DIR ADDRESS        the remote end drops the link (Connected false)
    writes DIR ADDRESS           prints the WriteValue calls received, as a JSON list of
                                 {"data": [bytes...], "options": {"type": ...}}
    calls DIR ADDRESS            prints the names of the Device1 methods called, as a JSON list
    rssi DIR ADDRESS             prints the device's RSSI property as JSON (null when it has none)
    connections DIR PID          prints the unique names of the bus connections that process
                                 PID holds, as a JSON list (a test's own: its backend's), to
                                 name as --to
    spoof-device DIR --address A [--name NAME] [--rssi N] [--to NAME]
                                 announces a device (InterfacesAdded)
    spoof-set-rssi DIR ADDRESS N [--to NAME]
                                 a new RSSI for a device (PropertiesChanged)
    spoof-drop-link DIR ADDRESS [--to NAME]
                                 Connected false for a device (PropertiesChanged)
    spoof-remove-device DIR ADDRESS [--to NAME]
                                 the device object goes away (InterfacesRemoved)
    spoof-bluez-gone DIR [--to NAME]
                                 org.bluez lost its owner (NameOwnerChanged, as the bus daemon
                                 says it)
        The spoof commands send their signal from a connection of their own,
        which is neither org.bluez's owner nor the bus daemon. Without --to it
        is broadcast, and the daemon routes it only to matches that name no
        sender; with --to it goes to the bus name NAME alone, which the daemon
        delivers whatever that connection's matches say.
    batch DIR [--when-discovering [--wait S] [--ready-file PATH]] 'COMMAND ARGS...' ...
                                 runs several commands (without DIR) in one go; with
                                 --when-discovering, first waits (up to S seconds, default 30)
                                 until a scan has started discovery on hci0, creating PATH
                                 once it watches. Start it in the background, wait for PATH,
                                 then start the scan: the commands act during the scan
                                 however slowly processes start. A device added before a
                                 scan and never heard again is not reported by it, so this
                                 is how a test makes a device show up in a scan.
    stop DIR                     stops the daemons and removes DIR; waits until they are gone

Commands exit with status 0 on success, or print the error on stderr and exit
with status 1.
"""

import argparse
import ctypes
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

SVC_UUID = '40ee1111-63ec-4b7f-8ce7-712efd55b90e'
TX_UUID = '40ee2222-63ec-4b7f-8ce7-712efd55b90e'

ADAPTER = '/org/bluez/hci0'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
PEER_IFACE = 'org.bluez.TestPeer'  # the peer's own helpers inside the mock
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'
PYTHON = '/usr/bin/python3'

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
{limits}  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
'''


class PeerError(Exception):
    pass


# ---------------------------------------------------------------- supervisor

def _die_with_parent():
    # The daemons end with the supervisor, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=3)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _owner_watch(owner):
    """A file descriptor that becomes readable when `owner` ends, or None."""
    try:
        return os.pidfd_open(owner)
    except (AttributeError, OSError):
        return None


def _owner_alive(owner):
    try:
        os.kill(owner, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _start_mock(folder, address, args):
    """Starts the mock org.bluez and waits until it serves (with hci0 unless
    --no-adapter)."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    # A restarted mock begins its log anew.
    log = os.path.join(folder, 'mock.log')
    mock = subprocess.Popen(
        [PYTHON, '-m', 'dbusmock', '--system', '--template', 'bluez5', '-l', log],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        preexec_fn=_die_with_parent)
    bus = dbus.bus.BusConnection(address)
    try:
        deadline = time.monotonic() + 20
        while not bus.name_has_owner('org.bluez'):
            if mock.poll() is not None:
                raise PeerError('the mock exited with status %d' % mock.returncode)
            if time.monotonic() > deadline:
                raise PeerError('the mock did not take org.bluez')
            time.sleep(0.05)
        if not args.no_adapter:
            bus.call_blocking('org.bluez', '/', 'org.bluez.Mock', 'AddAdapter', 'ss',
                              ['hci0', 'peer-host'])
            if args.powered_off:
                bus.call_blocking('org.bluez', ADAPTER, MOCK_IFACE, 'UpdateProperties',
                                  'sa{sv}', ['org.bluez.Adapter1',
                                             {'Powered': dbus.Boolean(False)}])
    finally:
        bus.close()
    return mock


def _count_mock_change(folder):
    """Counts one finished stop or restart of the mock (see stop-bluez)."""
    path = os.path.join(folder, 'mock-changes')
    count = _mock_changes(folder) + 1
    with open(path + '.tmp', 'w') as f:
        f.write(str(count))
    os.rename(path + '.tmp', path)


def _mock_changes(folder):
    try:
        with open(os.path.join(folder, 'mock-changes')) as f:
            return int(f.read())
    except FileNotFoundError:
        return 0


def supervise(args):
    """Runs in the background: starts the daemons, reports readiness on the
    inherited pipe `args.ready_fd`, then waits for the end."""
    folder = args.dir
    daemon = mock = None
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    # stop-bluez and restart-bluez ask for their change by a signal.
    changes = []
    signal.signal(signal.SIGUSR1, lambda *_: changes.append('stop'))
    signal.signal(signal.SIGUSR2, lambda *_: changes.append('restart'))
    ready = os.fdopen(args.ready_fd, 'w')
    try:
        config = os.path.join(folder, 'bus.conf')
        socket = os.path.join(folder, 'system_bus_socket')
        with open(config, 'w') as f:
            limits = ''
            if args.match_limit is not None:
                limits = ('  <limit name="max_match_rules_per_connection">%d</limit>\n'
                          % args.match_limit)
            f.write(BUS_CONFIG.format(socket=socket, limits=limits))
        daemon = subprocess.Popen(
            ['dbus-daemon', '--nofork', '--config-file=' + config, '--print-address=1'],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        address = daemon.stdout.readline().decode().strip()
        if not address:
            raise PeerError('dbus-daemon did not start')

        if not args.no_bluez:
            mock = _start_mock(folder, address, args)
        with open(os.path.join(folder, 'peer.json'), 'w') as f:
            json.dump({'address': address, 'pid': os.getpid()}, f)
        ready.write(json.dumps({'dir': folder, 'address': address}) + '\n')
        ready.close()
        ready = None

        watch = _owner_watch(args.owner)
        while not stopping and daemon.poll() is None and (mock is None or mock.poll() is None):
            while changes:
                change = changes.pop(0)
                _stop_process(mock)
                mock = None
                if change == 'restart':
                    mock = _start_mock(folder, address, args)
                _count_mock_change(folder)
            if watch is not None:
                if select.select([watch], [], [], 0.2)[0]:
                    break
            elif not _owner_alive(args.owner):
                break
            else:
                time.sleep(0.2)
    except Exception as e:  # reported to `start`, which fails with it
        if ready is not None:
            ready.write(json.dumps({'error': str(e)}) + '\n')
            ready.close()
            ready = None
    finally:
        _stop_process(mock)
        _stop_process(daemon)
        shutil.rmtree(folder, ignore_errors=True)


def start(args):
    folder = tempfile.mkdtemp(prefix='bluez-peer-')
    owner = args.owner if args.owner else os.getppid()
    read_end, write_end = os.pipe()
    cmd = [PYTHON, os.path.abspath(__file__), '_supervise', folder,
           '--owner', str(owner), '--ready-fd', str(write_end)]
    for flag in ('no_bluez', 'no_adapter', 'powered_off'):
        if getattr(args, flag):
            cmd.append('--' + flag.replace('_', '-'))
    if args.match_limit is not None:
        cmd += ['--match-limit', str(args.match_limit)]
    with open(os.path.join(folder, 'supervisor.log'), 'w') as log:
        # A session of its own, and no inherited stdout: a caller that reads
        # this command's output to its end is not held up by the supervisor.
        subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         pass_fds=[write_end], start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as ready:
        line = ready.readline()
    if not line:
        raise PeerError('the peer supervisor ended before it was ready')
    report = json.loads(line)
    if 'error' in report:
        raise PeerError(report['error'])
    print(json.dumps(report), flush=True)


def _is_supervisor(pid, folder):
    """Whether `pid` is still this folder's supervisor (and not a reused pid)."""
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            argv = f.read().split(b'\0')
    except OSError:
        return False
    return b'_supervise' in argv and folder.encode() in argv


def stop(args):
    folder = args.dir
    try:
        with open(os.path.join(folder, 'peer.json')) as f:
            pid = json.load(f)['pid']
    except FileNotFoundError:
        return  # already stopped
    if _is_supervisor(pid, folder):
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while os.path.exists(folder) and _is_supervisor(pid, folder):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)  # its daemons follow it (death signal)
            break
        time.sleep(0.02)
    shutil.rmtree(folder, ignore_errors=True)


# ------------------------------------------------------------------ commands

def _bus(folder):
    with open(os.path.join(folder, 'peer.json')) as f:
        return dbus.bus.BusConnection(json.load(f)['address'])


def _mock(bus, path):
    return dbus.Interface(bus.get_object('org.bluez', path), MOCK_IFACE)


def _device_path(address):
    return ADAPTER + '/dev_' + address.upper().replace(':', '_')


def _char_path(address):
    return _device_path(address) + '/service000a/char000b'


def _connect_code(args):
    lines = ['import dbus']
    if args.connect_error is not None:
        lines.append('raise dbus.exceptions.DBusException(%r, name="org.bluez.Error.Failed")'
                     % args.connect_error)
        return '\n'.join(lines)
    if args.connect_without_link:
        return '\n'.join(lines)
    # A device that is connected already: nothing changes, nothing is announced.
    connect = ["self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})"]
    if args.never_resolve:
        pass
    elif args.resolve_delay > 0:
        connect += [
            'from gi.repository import GLib',
            'def _resolve(obj=self):',
            "    if obj.props['org.bluez.Device1']['Connected']:",
            "        obj.UpdateProperties('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(True)})",
            '    return False',
            'GLib.timeout_add(%d, _resolve)' % int(args.resolve_delay * 1000),
        ]
    else:
        connect.append("self.UpdateProperties('org.bluez.Device1', "
                       "{'ServicesResolved': dbus.Boolean(True)})")
    lines.append("if not self.props['org.bluez.Device1']['Connected']:")
    lines += ['    ' + line for line in connect]
    return '\n'.join(lines)


def _disconnect_code(args):
    drop = ("obj.UpdateProperties('org.bluez.Device1', "
            "{'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)})")
    lines = ['import dbus']
    if args.disconnect_reply_delay > 0:
        lines += ['import time', 'time.sleep(%r)' % args.disconnect_reply_delay]
    lines.append("if self.props['org.bluez.Device1']['Connected']:")
    if args.disconnect_signal_delay > 0:
        lines += [
            '    from gi.repository import GLib',
            '    def _drop(obj=self):',
            '        ' + drop,
            '        return False',
            '    GLib.timeout_add(%d, _drop)' % int(args.disconnect_signal_delay * 1000),
        ]
    else:
        lines += ['    obj = self', '    ' + drop]
    return '\n'.join(lines)


def add_device(args):
    bus = _bus(args.dir)
    root = _mock(bus, '/')
    path = _device_path(args.address)
    alias = args.alias if args.alias is not None else (
        args.name if args.name is not None else args.address.upper().replace(':', '-'))
    props = {
        'Address': dbus.String(args.address.upper()),
        'AddressType': dbus.String('public'),
        'Alias': dbus.String(alias),
        'Adapter': dbus.ObjectPath(ADAPTER),
        'Connected': dbus.Boolean(args.connected),
        'ServicesResolved': dbus.Boolean(args.connected),
        'Paired': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'UUIDs': dbus.Array([SVC_UUID] if args.toy else [], signature='s'),
    }
    if args.name is not None:
        props['Name'] = dbus.String(args.name)
    if args.rssi is not None:
        props['RSSI'] = dbus.Int16(args.rssi)
    root.AddObject(path, DEVICE_IFACE, props, [
        ('Connect', '', '', _connect_code(args)),
        ('Disconnect', '', '', _disconnect_code(args)),
    ])
    added = [(path, {DEVICE_IFACE: props})]
    if args.toy:
        service = path + '/service000a'
        service_props = {
            'UUID': dbus.String(SVC_UUID),
            'Device': dbus.ObjectPath(path),
            'Primary': dbus.Boolean(True),
        }
        root.AddObject(service, SERVICE_IFACE, service_props, [])
        added.append((service, {SERVICE_IFACE: service_props}))
        if not args.without_tx:
            char = _char_path(args.address)
            char_props = {
                'UUID': dbus.String(TX_UUID),
                'Service': dbus.ObjectPath(service),
                'Flags': dbus.Array(['write-without-response', 'write'], signature='s'),
                'Value': dbus.Array([], signature='y'),
            }
            root.AddObject(char, CHAR_IFACE, char_props, [('WriteValue', 'aya{sv}', '', '')])
            added.append((char, {CHAR_IFACE: char_props}))
    if args.connect_reply_delay > 0:
        _answer_late(bus, path, DEVICE_IFACE, 'Connect', args.connect_reply_delay,
                     _connect_code(args))
    for obj_path, interfaces in added:
        typed = dbus.Dictionary({k: dbus.Dictionary(v, signature='sv') for k, v in interfaces.items()},
                                signature='sa{sv}')
        root.EmitSignal(OM_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                        [dbus.ObjectPath(obj_path), typed])


def remove_device(args):
    bus = _bus(args.dir)
    root = _mock(bus, '/')
    path = _device_path(args.address)
    managed = dbus.Interface(bus.get_object('org.bluez', '/'), OM_IFACE).GetManagedObjects()
    gone = sorted((str(p) for p in managed if str(p) == path or str(p).startswith(path + '/')),
                  key=lambda p: -p.count('/'))
    if not gone:
        raise PeerError('no device ' + args.address)
    for obj_path in gone:
        # BlueZ names every interface of the object, the standard ones too.
        names = sorted(set(str(i) for i in managed[dbus.ObjectPath(obj_path)]) |
                       {'org.freedesktop.DBus.Introspectable', 'org.freedesktop.DBus.Properties'})
        root.RemoveObject(obj_path)
        root.EmitSignal(OM_IFACE, 'InterfacesRemoved', 'oas',
                        [dbus.ObjectPath(obj_path), dbus.Array(names, signature='s')])


def set_rssi(args):
    _mock(_bus(args.dir), _device_path(args.address)).UpdateProperties(
        DEVICE_IFACE, {'RSSI': dbus.Int16(args.rssi)})


def fail_writes(args):
    code = 'raise dbus.exceptions.DBusException(%r, name="org.bluez.Error.Failed")' % args.message
    _mock(_bus(args.dir), _char_path(args.address)).AddMethod(
        CHAR_IFACE, 'WriteValue', 'aya{sv}', '', code)


def _run_in_mock(bus, path, code):
    """Runs Python `code` inside the mock, as a method of the object `path`
    (with `self`, the mock's globals and its `objects`)."""
    peer = dbus.Interface(bus.get_object('org.bluez', path), PEER_IFACE)
    _mock(bus, path).AddMethod(PEER_IFACE, 'Run', '', '', code)
    peer.Run()


# A WriteValue that takes the call, records it as the mock records every
# call, and never answers: dbus-python sends no reply for a method with
# reply callbacks that it never calls.
_HANG_WRITES = '''
import dbus.service
def _never_answered(obj, data, options, _answer, _fail):
    import time
    obj.log('WriteValue (never answered)')
    obj.call_log.append((int(time.time()), 'WriteValue', [data, options]))
method = dbus.service.method(%(iface)r, in_signature='aya{sv}', out_signature='',
                             async_callbacks=('_answer', '_fail'))(_never_answered)
self.methods[%(iface)r]['WriteValue'] = ('aya{sv}', '', '', method)
''' % {'iface': CHAR_IFACE}


# Replaces a method without arguments by one that is recorded as the mock
# records every call, then answers only after `delay` seconds (never when
# None), running `then` (code with `self`) just before it answers. The mock
# serves on meanwhile.
_LATE_METHOD = '''
import dbus.service
def _install(obj, iface, name, delay, then):
    def _late(obj, _answer, _fail):
        import time
        from gi.repository import GLib
        obj.log('%%s (%%s)' %% (name, 'never answered' if delay is None
                                else 'answered after %%g s' %% delay))
        obj.call_log.append((int(time.time()), name, []))
        if delay is None:
            return
        def answer():
            try:
                if then:
                    exec(then, {'self': obj})
                obj.log(name + ' answered')
                _answer()
            except Exception as e:
                _fail(e)
            return False
        GLib.timeout_add(int(delay * 1000), answer)
    _late.__name__ = name
    method = dbus.service.method(iface, in_signature='', out_signature='',
                                 async_callbacks=('_answer', '_fail'))(_late)
    obj.methods[iface][name] = ('', '', '', method)
_install(objects[%(path)r], %(iface)r, %(name)r, %(delay)r, %(then)r)
'''


def _answer_late(bus, path, iface, name, delay, then=''):
    # Run from the root, so that the object's own record of calls stays clean.
    _run_in_mock(bus, '/', _LATE_METHOD % {'path': path, 'iface': iface, 'name': name,
                                           'delay': delay, 'then': then})


def hang_call(args):
    if args.method == 'Disconnect':
        if not args.address:
            raise PeerError('hang-call Disconnect needs --address')
        path, iface = _device_path(args.address), DEVICE_IFACE
    else:
        path, iface = ADAPTER, 'org.bluez.Adapter1'
    _answer_late(_bus(args.dir), path, iface, args.method, None)


def connected(args):
    props = dbus.Interface(_bus(args.dir).get_object('org.bluez', _device_path(args.address)),
                           dbus.PROPERTIES_IFACE).GetAll(DEVICE_IFACE)
    print(json.dumps(bool(props['Connected'])))


def _change_mock(args, signum):
    """Asks the supervisor for a stop or restart of the mock, and waits until
    it is done."""
    with open(os.path.join(args.dir, 'peer.json')) as f:
        pid = json.load(f)['pid']
    before = _mock_changes(args.dir)
    os.kill(pid, signum)
    deadline = time.monotonic() + 30
    while _mock_changes(args.dir) == before:
        if time.monotonic() > deadline or not _is_supervisor(pid, args.dir):
            raise PeerError('the supervisor did not change the mock')
        time.sleep(0.02)


def stop_bluez(args):
    _change_mock(args, signal.SIGUSR1)


def restart_bluez(args):
    _change_mock(args, signal.SIGUSR2)


def hang_writes(args):
    _run_in_mock(_bus(args.dir), _char_path(args.address), _HANG_WRITES)


def restore_writes(args):
    _mock(_bus(args.dir), _char_path(args.address)).AddMethod(
        CHAR_IFACE, 'WriteValue', 'aya{sv}', '', '')


# Wraps the template's StopDiscovery: after it, the devices forget their
# signal strength, in the chosen order against the reply.
_FORGET_RSSI = '''
def _install(adapter, order):
    from gi.repository import GLib
    iface = 'org.bluez.Adapter1'
    entry = adapter.methods[iface]['StopDiscovery']
    template_stop = getattr(entry[2], 'template_stop', entry[2])

    def forget():
        for path, obj in list(objects.items()):
            if not path.startswith(adapter.path + '/dev_'):
                continue
            device = obj.props.get('org.bluez.Device1', {})
            gone = [key for key in ('RSSI', 'TxPower') if key in device]
            if not gone:
                continue
            for key in gone:
                del device[key]
            obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                           ['org.bluez.Device1', dbus.Dictionary({}, signature='sv'),
                            dbus.Array(gone, signature='s')])
        return False

    def stop(obj):
        template_stop(obj)
        if order == 'before':
            forget()
        else:
            GLib.idle_add(forget)

    stop.template_stop = template_stop
    adapter.methods[iface]['StopDiscovery'] = (entry[0], entry[1], stop, entry[3])
_install(self, %r)
'''


def forget_rssi_on_stop(args):
    _run_in_mock(_bus(args.dir), ADAPTER, _FORGET_RSSI % args.order)


def drop_link(args):
    _mock(_bus(args.dir), _device_path(args.address)).UpdateProperties(
        DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)})


def writes(args):
    calls = _mock(_bus(args.dir), _char_path(args.address)).GetMethodCalls('WriteValue')
    out = []
    for _stamp, call_args in calls:
        data, options = call_args[0], call_args[1]
        out.append({'data': [int(b) for b in data],
                    'options': {str(k): str(v) for k, v in options.items()}})
    print(json.dumps(out))


def calls(args):
    log = _mock(_bus(args.dir), _device_path(args.address)).GetCalls()
    print(json.dumps([str(name) for _stamp, name, _args in log]))


def rssi(args):
    props = dbus.Interface(_bus(args.dir).get_object('org.bluez', _device_path(args.address)),
                           dbus.PROPERTIES_IFACE).GetAll(DEVICE_IFACE)
    print(json.dumps(int(props['RSSI']) if 'RSSI' in props else None))


def connections(args):
    bus = _bus(args.dir)
    daemon = dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                            'org.freedesktop.DBus')
    names = []
    for name in daemon.ListNames():
        if not name.startswith(':') or name == bus.get_unique_name():
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) == args.pid:
                names.append(str(name))
        except dbus.exceptions.DBusException:
            pass  # gone meanwhile
    print(json.dumps(sorted(names)))


def _spoof(args, path, iface, member, signature, *values):
    """Sends a signal from a connection that is neither org.bluez's owner nor
    the bus daemon: broadcast, or to the bus name args.to alone."""
    bus = _bus(args.dir)
    msg = dbus.lowlevel.SignalMessage(path, iface, member)
    if args.to:
        msg.set_destination(args.to)
    msg.append(*values, signature=signature)
    bus.send_message(msg)
    bus.flush()


def spoof_device(args):
    props = {'Address': dbus.String(args.address.upper()),
             'Alias': dbus.String(args.name or args.address.upper().replace(':', '-')),
             'Adapter': dbus.ObjectPath(ADAPTER)}
    if args.name is not None:
        props['Name'] = dbus.String(args.name)
    if args.rssi is not None:
        props['RSSI'] = dbus.Int16(args.rssi)
    _spoof(args, '/', OM_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
           dbus.ObjectPath(_device_path(args.address)), {DEVICE_IFACE: props})


def _spoof_device_change(args, props):
    _spoof(args, _device_path(args.address), dbus.PROPERTIES_IFACE, 'PropertiesChanged',
           'sa{sv}as', DEVICE_IFACE, props, dbus.Array([], signature='s'))


def spoof_set_rssi(args):
    _spoof_device_change(args, {'RSSI': dbus.Int16(args.rssi)})


def spoof_drop_link(args):
    _spoof_device_change(args, {'Connected': dbus.Boolean(False)})


def spoof_remove_device(args):
    _spoof(args, '/', OM_IFACE, 'InterfacesRemoved', 'oas',
           dbus.ObjectPath(_device_path(args.address)),
           dbus.Array([DEVICE_IFACE, 'org.freedesktop.DBus.Introspectable',
                       'org.freedesktop.DBus.Properties'], signature='s'))


def spoof_bluez_gone(args):
    owner = _bus(args.dir).get_name_owner('org.bluez')
    _spoof(args, '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'NameOwnerChanged', 'sss',
           'org.bluez', owner, '')


def batch(args):
    # Options first, then the commands (argparse cannot mix them after DIR).
    rest = list(args.rest)
    when_discovering, wait, ready_file = False, 30.0, None
    while rest and rest[0].startswith('--'):
        option = rest.pop(0)
        if option == '--when-discovering':
            when_discovering = True
        elif option == '--wait' and rest:
            wait = float(rest.pop(0))
        elif option == '--ready-file' and rest:
            ready_file = rest.pop(0)
        else:
            raise PeerError('batch: unknown option ' + option)
    parser = build_parser()
    steps = []
    for text in rest:
        words = shlex.split(text)
        if not words:
            continue
        steps.append(parser.parse_args([words[0], args.dir] + words[1:]))
    if when_discovering:
        bus = _bus(args.dir)
        if ready_file:
            with open(ready_file + '.tmp', 'w'):
                pass
            os.rename(ready_file + '.tmp', ready_file)
        deadline = time.monotonic() + wait
        while not bus.call_blocking('org.bluez', ADAPTER, 'org.freedesktop.DBus.Properties', 'Get',
                                    'ss', ['org.bluez.Adapter1', 'Discovering']):
            if time.monotonic() > deadline:
                raise PeerError('no discovery started within %g s' % wait)
            time.sleep(0.01)
    for step in steps:
        step.run(step)


def build_parser():
    parser = argparse.ArgumentParser(description='A BlueZ-shaped test peer (see the top of this file).')
    sub = parser.add_subparsers(dest='command', required=True)

    p = sub.add_parser('start')
    p.add_argument('--owner', type=int, default=0)
    group = p.add_mutually_exclusive_group()
    group.add_argument('--no-bluez', action='store_true')
    group.add_argument('--no-adapter', action='store_true')
    group.add_argument('--powered-off', action='store_true')
    p.add_argument('--match-limit', type=int)
    p.set_defaults(run=start)

    p = sub.add_parser('_supervise')
    p.add_argument('dir')
    p.add_argument('--owner', type=int, required=True)
    p.add_argument('--ready-fd', type=int, required=True)
    p.add_argument('--no-bluez', action='store_true')
    p.add_argument('--no-adapter', action='store_true')
    p.add_argument('--powered-off', action='store_true')
    p.add_argument('--match-limit', type=int)
    p.set_defaults(run=supervise)

    p = sub.add_parser('stop')
    p.add_argument('dir')
    p.set_defaults(run=stop)

    p = sub.add_parser('add-device')
    p.add_argument('dir')
    p.add_argument('--address', required=True)
    p.add_argument('--name')
    p.add_argument('--alias')
    p.add_argument('--rssi', type=int)
    p.add_argument('--toy', action='store_true')
    p.add_argument('--without-tx', action='store_true')
    resolve = p.add_mutually_exclusive_group()
    resolve.add_argument('--resolve-delay', type=float, default=0.0)
    resolve.add_argument('--never-resolve', action='store_true')
    p.add_argument('--connect-error')
    p.add_argument('--disconnect-signal-delay', type=float, default=0.0)
    p.add_argument('--disconnect-reply-delay', type=float, default=0.0)
    p.add_argument('--connect-reply-delay', type=float, default=0.0)
    p.add_argument('--connect-without-link', action='store_true')
    p.add_argument('--connected', action='store_true')
    p.set_defaults(run=add_device)

    p = sub.add_parser('hang-call')
    p.add_argument('dir')
    p.add_argument('method', choices=['StartDiscovery', 'StopDiscovery', 'Disconnect'])
    p.add_argument('--address')
    p.set_defaults(run=hang_call)

    for name, run in (('stop-bluez', stop_bluez), ('restart-bluez', restart_bluez)):
        p = sub.add_parser(name)
        p.add_argument('dir')
        p.set_defaults(run=run)

    p = sub.add_parser('set-rssi')
    p.add_argument('dir')
    p.add_argument('address')
    p.add_argument('rssi', type=int)
    p.set_defaults(run=set_rssi)

    p = sub.add_parser('fail-writes')
    p.add_argument('dir')
    p.add_argument('address')
    p.add_argument('--message', default='Operation failed')
    p.set_defaults(run=fail_writes)

    for name, run in (('drop-link', drop_link), ('writes', writes), ('calls', calls),
                      ('hang-writes', hang_writes), ('restore-writes', restore_writes),
                      ('rssi', rssi), ('remove-device', remove_device),
                      ('connected', connected)):
        p = sub.add_parser(name)
        p.add_argument('dir')
        p.add_argument('address')
        p.set_defaults(run=run)

    p = sub.add_parser('connections')
    p.add_argument('dir')
    p.add_argument('pid', type=int)
    p.set_defaults(run=connections)

    p = sub.add_parser('forget-rssi-on-stop')
    p.add_argument('dir')
    p.add_argument('order', choices=['before', 'after'])
    p.set_defaults(run=forget_rssi_on_stop)

    p = sub.add_parser('spoof-device')
    p.add_argument('dir')
    p.add_argument('--address', required=True)
    p.add_argument('--name')
    p.add_argument('--rssi', type=int)
    p.add_argument('--to')
    p.set_defaults(run=spoof_device)

    p = sub.add_parser('spoof-set-rssi')
    p.add_argument('dir')
    p.add_argument('address')
    p.add_argument('rssi', type=int)
    p.add_argument('--to')
    p.set_defaults(run=spoof_set_rssi)

    for name, run in (('spoof-drop-link', spoof_drop_link),
                      ('spoof-remove-device', spoof_remove_device)):
        p = sub.add_parser(name)
        p.add_argument('dir')
        p.add_argument('address')
        p.add_argument('--to')
        p.set_defaults(run=run)

    p = sub.add_parser('spoof-bluez-gone')
    p.add_argument('dir')
    p.add_argument('--to')
    p.set_defaults(run=spoof_bluez_gone)

    p = sub.add_parser('batch')
    p.add_argument('dir')
    p.add_argument('rest', nargs=argparse.REMAINDER)
    p.set_defaults(run=batch)
    return parser


def main():
    args = build_parser().parse_args()
    try:
        args.run(args)
    except (PeerError, dbus.exceptions.DBusException, OSError) as e:
        print('bluez_peer: %s' % e, file=sys.stderr)
        sys.exit(1)


if __name__ == '__main__':
    main()
