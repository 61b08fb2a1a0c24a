"""Fixtures of the board tests: each test file boots one board."""

import pytest

from board_console import Board


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = Board(tmp_path_factory.mktemp("board"))
    try:
        b.boot_seconds = b.login()
        yield b
    finally:
        b.close()
