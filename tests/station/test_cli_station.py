"""The configuration file and `tarvelpump station`: run, events, history, demo, signals."""

from __future__ import annotations

import json
import signal
import sqlite3
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from tarvelpump.cli import main as top_main
from tarvelpump.station.cli import main, parse_since, table_lines
from tarvelpump.station.settings.config import ConfigError, load_config, parse_config
from tarvelpump.station.records.model import RadioMode

GOOD = """\
[station]
name = "ward 3"
[store]
path = "ward.sqlite"
retention_days = 30
[poll]
gap = 0.02
status_every = 2
offline_after = 3
near_end_s = 900
[[link]]
name = "radio-a"
port = "{port}"
baud = 9600
timeout = 0.4
mode = "fixed"
[[pump]]
label = "bed 12"
link = "radio-a"
addr = 801
channel = 23
[[pump]]
label = "bed 0"
link = "radio-a"
addr = 0
channel = 0
"""

# (change to the good file, the message expected on stderr)
BAD = [
    (('addr = 801', 'addr = "x"'), 'pump[0].addr: must be an integer 0..65535, got "x"'),
    (('addr = 801', 'addr = 65536'), "pump[0].addr: must be an integer 0..65535, got 65536"),
    (('addr = 801\n', ''), "pump[0].addr: is required"),
    (('channel = 0\n', 'channel = true\n'), "pump[1].channel: must be an integer 0..255, got true"),
    (('label = "bed 0"', 'label = "bed 12"'), 'pump[1].label: "bed 12" is already the label of another pump'),
    (('label = "bed 0"', 'label = "Bed-12"'), 'pump[1].label: "Bed-12" has the same id (bed-12)'),
    (('link = "radio-a"\naddr = 0', 'link = "radio-b"\naddr = 0'), 'pump[1].link: no [[link]] is named "radio-b"'),
    (('mode = "fixed"', 'mode = "point"'), 'link[0].mode: must be one of transparent, fixed, master-slave, got "point"'),
    (('timeout = 0.4', 'timeout = -1'), "link[0].timeout: must be a number over 0 and at most 60, got -1"),
    (('gap = 0.02', 'gap = 0.02\ngpa = 1'), "poll.gpa: unknown key"),
    (('status_every = 2', 'status_every = 0'), "poll.status_every: must be an integer 1..1000, got 0"),
    (('[store]', '[store]\nsynchronous = "off"'), 'store.synchronous: must be "normal" or "full", got "off"'),
    (('name = "ward 3"', 'name = "ward 3"\nhttp = "localhost"'), 'station.http: must be HOST:PORT'),
    (('[station]', '[stations]'), "stations: unknown key"),
    (('addr = 801\nchannel = 23', 'addr = 801\nchannel = 23\naddr = 2'), "not valid TOML"),
]


def test_config_good_and_every_bad_value_named(tmp_path, capsys):
    from tarvelpump.virtualpump import VirtualPump

    with VirtualPump() as pump:  # a port that must never hear from a bad configuration
        good = tmp_path / "ward.toml"
        good.write_text(GOOD.format(port=pump.port))
        config = load_config(good)
        assert config.name == "ward 3" and config.store.path == tmp_path / "ward.sqlite"
        assert config.store.retention_days == 30.0 and config.poll.status_every == 2
        assert config.links[0].mode is RadioMode.FIXED and config.links[0].timeout == 0.4
        assert [(p.label, p.addr, p.channel, p.id) for p in config.pumps] == [
            ("bed 12", 801, 23, "bed-12"), ("bed 0", 0, 0, "bed-0")]
        for (old, new), message in BAD:
            bad = tmp_path / "bad.toml"
            text = good.read_text()
            assert old in text
            bad.write_text(text.replace(old, new, 1))
            with pytest.raises(ConfigError):
                load_config(bad)
            assert top_main(["station", "run", "--config", str(bad)]) == 2
            err = capsys.readouterr().err
            assert message in err, (message, err)
            assert err.count("\n") == 1  # one line, no traceback
        assert main(["run", "--config", str(tmp_path / "missing.toml")]) == 2
        assert "cannot read the file" in capsys.readouterr().err
        latin = tmp_path / "latin.toml"  # saved by an editor in Latin-1
        latin.write_bytes(good.read_bytes().replace(b"ward 3", b"\xe9tage 3"))
        assert main(["run", "--config", str(latin)]) == 2
        assert "latin.toml: not UTF-8 text" in capsys.readouterr().err
        assert pump.requests == []
        assert not (tmp_path / "ward.sqlite").exists()


def test_since_means_the_same_on_the_command_line_and_in_the_api(capsys, tmp_path):
    import urllib.error
    import urllib.request

    from tarvelpump.station.hub import Hub
    from tarvelpump.station.outputs.web import serve
    from tarvelpump.station.outputs.web.routes import parse_since as api_since

    now = datetime(2026, 12, 7, 12, 0, tzinfo=timezone.utc)
    local = datetime(2026, 12, 7, 8, 0).astimezone()  # an ISO time without an offset is the station's local time
    for text, want in [("1h", now - timedelta(hours=1)), ("30m", now - timedelta(minutes=30)),
                       ("2d", now - timedelta(days=2)), ("1h30m", now - timedelta(minutes=90)),
                       ("1h 30m", now - timedelta(minutes=90)), ("45s", now - timedelta(seconds=45)),
                       ("10min", now - timedelta(minutes=10)), ("1w", now - timedelta(days=7)),
                       ("1.5h", now - timedelta(minutes=90)),
                       ("2026-12-07T08:00+01:00", datetime(2026, 12, 7, 7, 0, tzinfo=timezone.utc)),
                       ("2026-12-07T07:00Z", datetime(2026, 12, 7, 7, 0, tzinfo=timezone.utc)),
                       ("2026-12-07T08:00", local), ("2026-12-07 08:00", local)]:
        assert parse_since(text, now) == want == api_since(text, now), text
    for bad in ("1y", "yesterday", "h", "1h x", "", "m30"):
        with pytest.raises(Exception, match="--since takes"):
            parse_since(bad)
        with pytest.raises(ValueError):
            api_since(bad)
    for far in ("5000000d", "99999999999d"):  # past the calendar, or past a C int of days
        with pytest.raises(SystemExit) as stop:
            main(["events", "--db", "ward.sqlite", "--since", far])
        assert stop.value.code == 2
    assert "--since: 99999999999d reaches back too far" in capsys.readouterr().err
    with pytest.raises(SystemExit):
        main(["events", "--help"])
    assert "is local time" in " ".join(capsys.readouterr().out.split())  # what a time without an offset means

    # the API reads the same text the same way
    srv = serve(Hub(), None, port=0)
    try:
        for text in ("1h30m", "2026-12-07T08:00", "1h 30m"):
            with urllib.request.urlopen(srv.url + "api/events?since=" + text.replace(" ", "%20"), timeout=5) as r:
                assert r.status == 200
        with pytest.raises(urllib.error.HTTPError) as err:
            urllib.request.urlopen(srv.url + "api/events?since=1y", timeout=5)
        assert err.value.code == 400 and "1h30m" in json.loads(err.value.read())["error"]
    finally:
        srv.stop()


@pytest.mark.parametrize("url", ["http://nurse:s3cr3t@broker:1883/site/ward",
                                 "mqtt://nurse:s3cr3t@broker:1883/site-only"])
def test_a_mistyped_broker_url_keeps_its_password(capsys, tmp_path, url):
    # Refused as usage, before a store or port is touched, and never echoed whole.
    with pytest.raises(SystemExit) as stop:
        main(["run", "--config", "ward.toml", "--mqtt", url])
    err = capsys.readouterr().err
    assert stop.value.code == 2 and "mqtt://" in err and "s3cr3t" not in err
    with pytest.raises(ConfigError, match=r"station\.mqtt") as bad:
        parse_config({"station": {"mqtt": url}, "link": [{"name": "a", "port": "/dev/null", "mode": "transparent"}],
                      "pump": [{"label": "bed 1", "link": "a"}]})
    assert "s3cr3t" not in str(bad.value)

def _station(args: list[str], **kw) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "tarvelpump", "station", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


def _wait_for(predicate, timeout: float = 15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def _json_lines(proc: subprocess.Popen[str]):
    """The objects the process prints, read on a thread: ``take(pred)`` waits for one that matches."""
    import queue
    import threading

    q: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: [q.put(json.loads(x)) for x in proc.stdout], daemon=True).start()

    def take(pred, timeout: float = 20.0):
        deadline = time.monotonic() + timeout
        while True:
            obj = q.get(timeout=max(0.01, deadline - time.monotonic()))
            if pred(obj):
                return obj

    return take


def test_run_json_sigterm_then_events_and_history(tmp_path):
    from tarvelpump.virtualpump import PumpState
    from tarvelpump.virtualward import VirtualWard

    with VirtualWard("fixed", baud=9600) as ward:
        bed12 = ward.add(801, 23, PumpState(remain_hours=2, remain_minutes=0), label="bed 12")
        bed0 = ward.add(0, 0, label="bed 0")
        conf = tmp_path / "ward.toml"
        conf.write_text(GOOD.format(port=ward.port))
        proc = _station(["run", "--config", str(conf), "--json"])
        assert proc.stdout is not None
        try:
            _wait_for(lambda: bed0.answered >= 3 and bed12.answered >= 3)
            take = _json_lines(proc)
            bed12.update(alarm=0x0100)  # occlusion
            event = take(lambda e: e["kind"] == "alarm_raised")
            assert event["pump"] == "bed 12" and event["link"] == "radio-a"
            assert datetime.fromisoformat(event["time"]).utcoffset() is not None
            assert "ALARM_OCCLUSION" in json.dumps(event)
            bed0.present = False  # leaves the ward: offline after three silent rounds
            offline = take(lambda e: e["kind"] == "offline")
            assert offline["pump"] == "bed 0"
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=15)
            err = proc.stderr.read()  # stdout is the reading thread's
        assert proc.returncode == 0, err
        assert "Traceback" not in err
    db = tmp_path / "ward.sqlite"
    conn = sqlite3.connect(db)
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    conn.close()
    assert not Path(f"{db}-wal").exists() or Path(f"{db}-wal").stat().st_size == 0  # closed cleanly

    got = subprocess.run([sys.executable, "-m", "tarvelpump", "station", "events", "--config", str(conf),
                          "--pump", "bed 12", "--since", "1h", "--json"], capture_output=True, text=True)
    assert got.returncode == 0, got.stderr
    events = [json.loads(x) for x in got.stdout.splitlines()]
    assert [e["id"] for e in events if e["kind"] == "alarm_raised"] == [event["id"]]
    assert {e["pump"] for e in events} == {"bed 12"}

    got = subprocess.run([sys.executable, "-m", "tarvelpump", "station", "history", "--db", str(db),
                          "--pump", "bed 12", "--json"], capture_output=True, text=True)
    readings = [json.loads(x) for x in got.stdout.splitlines()]
    assert readings and {r["pump"] for r in readings} == {"bed 12"}
    for key in ("time", "running", "door", "remaining_s", "rate_unit", "alarm_word"):
        assert all(key in r for r in readings)
    # every alarm word read is bed 12's own; a read that failed is null, never another's value
    assert {r["alarm_word"] for r in readings if r["codes"].get("GET_PUMP_ALARM") == 0} == {0, 0x0100}
    assert all(r["alarm_word"] is None for r in readings if r["codes"].get("GET_PUMP_ALARM") != 0), \
        [r for r in readings if r["alarm_word"] is None]
    assert any(r["remaining_s"] == 7200 for r in readings)
    assert any(r["rate_unit"] is None for r in readings)  # status_every = 2: not read every round
    plain = subprocess.run([sys.executable, "-m", "tarvelpump", "station", "events", "--db", str(db)],
                           capture_output=True, text=True)
    assert "bed 12" in plain.stdout and "alarm_raised" in plain.stdout and "offline" in plain.stdout
    for command in ("events", "history"):  # a label that is not there is an error, never silence
        wrong = subprocess.run([sys.executable, "-m", "tarvelpump", "station", command, "--db", str(db),
                                "--pump", "Bed 12"], capture_output=True, text=True)
        assert (wrong.returncode, wrong.stdout) == (2, ""), wrong.stderr
        assert wrong.stderr.count("\n") == 1 and "'Bed 12'" in wrong.stderr and "labels known" in wrong.stderr


def test_sigkill_while_running_keeps_what_was_committed(tmp_path):
    from tarvelpump.virtualward import VirtualWard

    with VirtualWard("fixed", moving=True, speed=200.0, seed=3) as ward:
        conf = tmp_path / "ward.toml"
        text = GOOD.format(port=ward.port).replace("gap = 0.02", "gap = 0.0")
        for i in range(2, 10):
            ward.add(900 + i, 1, label=f"bed {i}")
            text += f'[[pump]]\nlabel = "bed {i}"\nlink = "radio-a"\naddr = {900 + i}\nchannel = 1\n'
        ward.add(801, 23, label="bed 12")
        ward.add(0, 0, label="bed 0")
        conf.write_text(text)
        seen: list[str] = []
        for kill_after in (5, 1, 12):
            proc = _station(["run", "--config", str(conf), "--json"])
            assert proc.stdout is not None
            take = _json_lines(proc)
            for _ in range(kill_after):  # printed after the store committed it
                seen.append(take(lambda e: True)["id"])
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
            proc.stderr.close()
    db = tmp_path / "ward.sqlite"
    conn = sqlite3.connect(db)
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    stored = {row[0] for row in conn.execute("SELECT id FROM events")}
    conn.close()
    assert set(seen) <= stored


def test_demo_in_process_and_from_the_command_line(tmp_path):
    from tarvelpump.station.cli.demo import Demo

    with Demo(http=None, seed=5, moving=False) as demo:
        assert demo.station is not None and len(demo.station.pumps) == 12
        assert demo.pump("bed 7").addr == 0 and demo.pump("bed 7").channel == 0
        store = demo.station.store
        _wait_for(lambda: {v.label for v in demo.station.hub.views()} == {f"bed {i}" for i in range(1, 13)})
        demo.pump("bed 7").update(alarm=0x0100)
        raised = _wait_for(lambda: [e for e in store.events(pump="bed 7") if e.kind.value == "alarm_raised"])
        assert raised[0].link == "radio-b"
        # still: no other pump was credited with it
        assert [e.pump for e in store.events() if e.kind.value.startswith("alarm")] == ["bed 7"]
        # the terminal's table: the alarmed pump on top, then the others in label order
        _wait_for(lambda: any(v.label == "bed 7" and v.alarms for v in demo.station.hub.views()))
        rows = table_lines(demo.station.hub.views(), store.events(limit=2), "ward")
        pumps = [row.split()[0] + " " + row.split()[1] for row in rows[3:15]]
        assert pumps == ["bed 7"] + [f"bed {i}" for i in range(1, 13) if i != 7]
        assert "ALARM_OCCLUSION" in rows[3] and "alarm_raised" in rows[-1]
        folder = demo.store_path.parent
    assert not folder.exists()  # the temporary store went with the demo

    got = subprocess.run([sys.executable, "-m", "tarvelpump", "station", "demo", "--no-http", "--seconds", "3",
                          "--seed", "1"], capture_output=True, text=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert "virtual radio radio-a" in got.stderr and "store in" in got.stderr
    assert "Traceback" not in got.stderr


def test_demo_over_mqtt_into_view_and_ctrl_c(tmp_path):
    """demo --mqtt publishes, view --mqtt --http shows its pumps; both stop cleanly on Ctrl-C."""
    import urllib.request

    from _broker import Broker

    broker = Broker(tmp_path).start()
    procs: list[subprocess.Popen[str]] = []
    try:
        demo = _station(["demo", "--no-http", "--mqtt", broker.url("site/ward-1"), "--json"])
        view = _station(["view", "--mqtt", broker.url("site"), "--http", "127.0.0.1:0"])
        procs += [demo, view]
        assert view.stderr is not None
        line = view.stderr.readline()
        assert "page at http://127.0.0.1:" in line
        url = line.split("page at ")[1].strip().rstrip("/")

        def pumps():
            with urllib.request.urlopen(url + "/api/pumps", timeout=5) as r:
                return json.load(r)["pumps"]

        # Listed at once as not yet heard, then online as each answers.
        seen = _wait_for(lambda: (ps := pumps()) and len(ps) == 12 and all(p["online"] for p in ps) and ps,
                         timeout=30)
        assert {p["label"] for p in seen} == {f"bed {i}" for i in range(1, 13)}
        for proc in procs:
            proc.send_signal(signal.SIGINT)
        for proc in procs:
            out, err = proc.communicate(timeout=20)
            assert proc.returncode == 0, err
            assert "Traceback" not in err
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        broker.stop()
