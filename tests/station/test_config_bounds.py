"""Configuration bounds and the command line's edges: every absurd value is refused, in one line naming it."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest

import tarvelpump.station.settings.config as config_module
from tarvelpump.station.cli import main
from tarvelpump.station.settings.config import ConfigError, load_config, parse_config
from tarvelpump.station.records.model import RoundResult
from tarvelpump.station.records.store import Store

from _core import event


def base() -> dict[str, Any]:
    return {"station": {"name": "ward 3"}, "store": {"path": "ward.sqlite"}, "poll": {},
            "link": [{"name": "radio-a", "port": "/dev/ttyUSB9"}],
            "pump": [{"label": "bed 1", "link": "radio-a", "addr": 1}]}


def with_value(key: str, value: Any) -> dict[str, Any]:
    """The base configuration with ``key`` ("poll.gap", "link[0].timeout") set to ``value``."""
    data = base()
    where, _, name = key.rpartition(".")
    table, _, index = where.partition("[")
    target = data[table][int(index.rstrip("]"))] if index else data[table]
    target[name] = value
    return data


BIG = 2 ** 63
LONG = "s" * 65_600

# (key, a value refused) ... and values at the edges that are fine
REFUSED = [
    ("link[0].timeout", 1e308), ("link[0].timeout", 0), ("link[0].timeout", 61), ("link[0].timeout", float("nan")),
    ("link[0].baud", 1_000_000_000_000), ("link[0].baud", 49), ("link[0].baud", 0),
    ("link[0].guard", 1e300), ("link[0].guard", -0.1), ("link[0].guard", 61),
    ("poll.gap", 1e300), ("poll.gap", -1), ("poll.offline_after", 10 ** 9), ("poll.offline_after", 0),
    ("poll.retry_ceiling", 1e300), ("poll.retry_ceiling", 0), ("poll.near_end_s", 10 ** 12), ("poll.near_end_s", -1),
    ("poll.status_every", 10 ** 9), ("poll.status_within", 0), ("poll.status_within", 1e300),
    ("poll.status_within", "60"), ("poll.status_within", float("inf")),
    ("store.max_readings", BIG), ("store.max_events", BIG), ("store.max_events", 0),
    ("store.retention_days", 1e300), ("store.retention_days", 0), ("store.retention_days", float("inf")),
    ("pump[0].label", "x" * 300), ("link[0].name", "y" * 300), ("station.name", "z" * 300),
    ("link[0].port", "/dev/tty\0USB0"), ("store.path", "ward\0.sqlite"),
    ("station.mqtt", f"mqtt://broker/{LONG}/ward"), ("station.mqtt", "mqtt://broker:0/site/ward"),
    ("station.mqtt", "mqtts://broker/site/ward?ca=/nonexistent/ca.pem"), ("station.mqtt", "mqtts://broker/site/ward?ca="),
]
ACCEPTED = [
    ("link[0].timeout", 60), ("link[0].timeout", 0.01), ("link[0].baud", 4_000_000), ("link[0].baud", 50),
    ("link[0].guard", 0), ("link[0].guard", 60), ("poll.gap", 0), ("poll.status_every", 3),
    ("poll.status_within", 60), ("poll.status_within", 0.5), ("store.max_readings", BIG - 1),
    ("store.max_events", 1), ("store.retention_days", "none"), ("store.retention_days", 3650),
    ("poll.near_end_s", 0), ("station.mqtt", "mqtt://broker:1/site/ward"),
]


def test_every_number_and_name_is_bounded(tmp_path, capsys):
    config = parse_config(base())
    assert config.poll.status_within == 60.0 and config.poll.status_every == 1
    assert parse_config(with_value("poll.status_within", 20)).poll.status_within == 20.0
    for key, value in ACCEPTED:
        parse_config(with_value(key, value))
    for key, value in REFUSED:
        with pytest.raises(ConfigError) as bad:
            parse_config(with_value(key, value))
        assert bad.value.key == key, (key, value, str(bad.value))
        assert len(str(bad.value)) < 300, str(bad.value)  # a line, not the value of the key
    # The same through the command line: exit 2, one line naming the key, nothing opened.
    for key, value, words in [("link[0].timeout", "1e308", "at most 60"), ("link[0].baud", "1000000000000", "baud"),
                              ("link[0].guard", "1e300", "guard"), ("store.max_events", str(BIG), "max_events"),
                              ("poll.status_within", "-5", "status_within")]:
        name = key.rpartition(".")[2]
        conf = tmp_path / "ward.toml"
        text = ('[[link]]\nname = "radio-a"\nport = "/dev/ttyUSB9"\n[[pump]]\nlabel = "bed 1"\nlink = "radio-a"\n'
                'addr = 1\n')
        text = text.replace('[[link]]\n', f'[poll]\n{name} = {value}\n[[link]]\n') if key.startswith("poll") else \
            text.replace('[[pump]]', f'{name} = {value}\n[[pump]]') if key.startswith("link") else \
            f'[store]\npath = "w.sqlite"\n{name} = {value}\n' + text
        conf.write_text(text)
        assert main(["run", "--config", str(conf)]) == 2
        err = capsys.readouterr().err
        assert key in err and words in err and err.count("\n") == 1, err
        assert not (tmp_path / "w.sqlite").exists() and not (tmp_path / "station.sqlite").exists()
    # A name that would show as another (a bidi override) or forge a line is refused; every error is
    # printed with its control characters written out, never obeyed by the terminal.
    for key, value in (("pump[0].label", "bed \u202e21"), ("link[0].name", "radio\u2066-a"), ("station.name", "w\x1b[2J")):
        assert "must not hold the control character" in str(pytest.raises(ConfigError, parse_config,
                                                                          with_value(key, value)).value)
    conf = tmp_path / "no \x1b[2J\nsuch.toml"
    assert main(["check", "--config", str(conf)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "\x1b" not in err and "\\x1b" in err, err
    # A topic level over MQTT's limit, the port 0, a missing CA file: said before anything opens.
    assert "65,535" in str(pytest.raises(ConfigError, parse_config, with_value("station.mqtt", REFUSED[-4][1])).value)
    assert "/nonexistent/ca.pem" in str(pytest.raises(ConfigError, parse_config,
                                                      with_value("station.mqtt", REFUSED[-2][1])).value)


def test_the_configuration_file_is_a_bounded_regular_file(tmp_path, capsys):
    fifo = tmp_path / "fifo.toml"
    os.mkfifo(fifo)  # nobody writes: reading it would wait for ever
    huge = tmp_path / "huge.toml"
    huge.write_text("# padding\n" * 500_000)  # 5 MB of comments: valid TOML, still refused
    for path, words in [("/dev/zero", "not a regular file"), (fifo, "not a regular file"),
                        (tmp_path, "not a regular file"), (huge, "larger than")]:
        t0 = time.monotonic()
        assert main(["run", "--config", str(path)]) == 2
        err = capsys.readouterr().err
        assert str(path) in err and words in err and err.count("\n") == 1, err
        assert time.monotonic() - t0 < 5  # at once: no reading without end


def test_the_configuration_check_is_linear(monkeypatch):
    """10,000 pumps: each label and id is looked at a bounded number of times, not once per other pump."""

    class Counted(str):
        compared = 0

        def __eq__(self, other: object) -> bool:
            Counted.compared += 1
            if Counted.compared > 50_000:
                raise AssertionError("labels compared with every other label")
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    made = 0
    real_pump_id = config_module.pump_id

    def counted_pump_id(label: str) -> str:
        nonlocal made
        made += 1
        if made > 50_000:
            raise AssertionError("ids made again for every other pump")
        return real_pump_id(label)

    monkeypatch.setattr(config_module, "pump_id", counted_pump_id)
    links = [{"name": Counted(f"radio-{j}"), "port": f"/dev/ttyUSB{j}"} for j in range(10)]
    pumps = [{"label": Counted(f"bed {i}"), "link": Counted(f"radio-{i % 10}"), "addr": i // 10, "channel": 1}
             for i in range(10_000)]
    config = parse_config({"link": links, "pump": pumps})
    assert len(config.pumps) == 10_000 and made <= 20_000 and Counted.compared <= 40_000
    # ... and it still finds the one duplicate at the end, by label and by address.
    made = Counted.compared = 0
    with pytest.raises(ConfigError, match=r'pump\[10000\].label: "bed 7" is already'):
        parse_config({"link": links, "pump": pumps + [{"label": "bed 7", "link": "radio-0", "addr": 9999}]})
    made = Counted.compared = 0
    with pytest.raises(ConfigError, match=r'pump\[10000\].addr: "bed 30" already has address 3, channel 1'):
        parse_config({"link": links, "pump": pumps + [{"label": "bed x", "link": "radio-0", "addr": 3, "channel": 1}]})


def _store_with_events(path: Path, n: int) -> None:
    t0 = datetime(2026, 12, 7, 9, 0, tzinfo=timezone.utc)
    with Store(path) as store:
        for k in range(n):
            t = t0 + timedelta(seconds=k)
            events = tuple(event("alarm_raised", f"bed {i}", "radio-a", t, alarm="ALARM_OCCLUSION")
                           for i in range(20))
            store.commit([RoundResult(link="radio-a", started=t, duration_s=0.5, exchanges=5, readings=(),
                                      events=events, views=())])


def test_command_line_edges(tmp_path, capsys):
    db = tmp_path / "ward.sqlite"
    _store_with_events(db, 200)
    for limit in ("99999999999999999999", "-1", "0", "x"):
        with pytest.raises(SystemExit) as stop:
            main(["events", "--db", str(db), "--limit", limit])
        err = capsys.readouterr().err
        assert stop.value.code == 2 and "--limit" in err and "Traceback" not in err, err
    assert main(["events", "--db", str(db), "--limit", "3", "--json"]) == 0
    assert len(capsys.readouterr().out.splitlines()) == 3

    # The password is never printed, even where it holds an unencoded "#", "?" or "/".
    for secret in ("Sec#retPW", "Sec?retPW", "Sec/retPW", "Sec#ret?P/W"):
        url = f"mqtt://nurse:{secret}@host/site/w"
        main(["run", "--config", str(tmp_path / "none.toml"), "--mqtt", url])  # gets as far as the missing file
        out, err = capsys.readouterr()
        assert secret not in out + err and "Sec" not in out + err, err
        with pytest.raises(ConfigError) as bad:  # a bad port beside it: refused, still without the password
            parse_config(with_value("station.mqtt", url.replace("host", "host:x")))
        assert "Sec" not in str(bad.value) and "bad port" in str(bad.value), str(bad.value)
    # A URL that is fine keeps its password, decoded: "#" written as %23.
    from tarvelpump.station.settings.broker_url import parse_url
    assert parse_url("mqtt://nurse:Sec%23ret@host/site/w").password == "Sec#ret"
    assert parse_url("mqtt://nurse:Sec#ret@host/site/w").password == "Sec#ret"
    assert parse_url("mqtt://nurse:a/b?c@host:1884/site/w").password == "a/b?c"
    assert parse_url("mqtt://nurse:a/b?c@host:1884/site/w").port == 1884

    # Refused as usage, before the store is opened.
    for url, words in [("mqtt://host:0/site/w", "port"), ("mqtts://host/site/w?ca=/nonexistent/ca.pem",
                                                             "/nonexistent/ca.pem")]:
        with pytest.raises(SystemExit) as stop:
            main(["run", "--config", str(tmp_path / "none.toml"), "--mqtt", url])
        err = capsys.readouterr().err
        assert stop.value.code == 2 and words in err and "Errno" not in err, err

    # Files that are not stores are named.
    bad = tmp_path / "bad.sqlite"
    _store_with_events(bad, 1)
    conn = sqlite3.connect(bad)
    conn.execute("UPDATE schema_version SET version = 'abc'")
    conn.commit()
    conn.close()
    for path in (bad, Path("/dev/null")):
        assert main(["events", "--db", str(path)]) == 1
        err = capsys.readouterr().err
        assert str(path) in err and err.count("\n") == 1, err

    # | head -1: the reader went away; the command stops quietly, as other tools do.
    proc = subprocess.Popen([sys.executable, "-m", "tarvelpump", "station", "events", "--db", str(db), "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stdout.readline().startswith(b"{")
    proc.stdout.close()
    err = proc.stderr.read() if proc.stderr else b""
    assert proc.wait(timeout=30) == 0 and err == b"", err
