"""halt takes the board down; the board then idles and its console's
holder ends the emulator."""


def test_halt_ends_the_board(board):
    board.send("halt\n")
    board.expect(b"The system is halted.", 60)
    assert board.wait_off(30) == "halted"
