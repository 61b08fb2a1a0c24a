"""chmod -R of a tree of 5,000 files (50 folders of 100) against GNU chmod
-R, each on its own copy of the tree."""

from lib import hyperfine, made_tree, peak_kib

FILES = 5000
DIRS = 50


def make_tree(root):
    for d in range(DIRS):
        folder = root / f"d{d:02}" / f"sub{d % 5}"
        folder.mkdir(parents=True)
        for i in range(FILES // DIRS):
            (folder / f"f{i:03}").write_bytes(b"")


def run(ctx):
    print("chmod")
    trees = [made_tree(ctx.work / f"chmod-tree-{who}", make_tree) for who in ("ours", "gnu")]
    ours = [ctx.link("chmod"), "-R", "755", str(trees[0])]
    gnu = ["/bin/chmod", "-R", "755", str(trees[1])]
    mine, peer = hyperfine([" ".join(ours), " ".join(gnu)], runs=15)
    ctx.ratio(f"chmod -R of {FILES:,} files (median s)", mine, peer, "s")
    ctx.ratio("chmod -R peak memory (KiB)", peak_kib(ours), peak_kib(gnu), "KiB")
