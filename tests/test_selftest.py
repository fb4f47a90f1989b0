"""The self-test reports a scenario whose registration fails as a failed row;
it never waits for ever on an owner thread that has died."""

import threading

import pytest
from mivra import _sorvane, selftest

# The scenarios whose cell 1 is registered by a thread kept alive meanwhile.
OWNER_SCENARIOS = [s for s in selftest.SCENARIOS
                   if s.run in (selftest._unregister_other_thread, selftest._reset_keeps_registrations)]


@pytest.mark.parametrize("scenario", OWNER_SCENARIOS, ids=[s.name for s in OWNER_SCENARIOS])
def test_failed_registration_on_an_owner_thread_fails_its_row(
        monkeypatch: pytest.MonkeyPatch, scenario: selftest.Scenario) -> None:
    def refuse() -> None:
        raise ImportError("no registry")

    monkeypatch.setattr(_sorvane, "register_destructor_1", refuse)
    # The owner thread's ImportError is this test's own doing.
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    rows: list[list[tuple[selftest.Scenario, selftest.Observed, bool]]] = []
    runner = threading.Thread(target=lambda: rows.append(selftest.run([scenario])), daemon=True)
    runner.start()
    runner.join(timeout=30)
    assert not runner.is_alive(), "the self-test waits for a registration that failed"
    ((_, _, held),) = rows[0]
    assert not held
