"""Times `python3 -m quenz view` and its page on a large job, in a headless Chromium.

    PYTHONPATH=build/python python3 bench/view_bench.py [RANKS [MESSAGES]]

Writes RANKS (1,024) files of MESSAGES (1,000) messages each, as ranks of one job write them
(one in fifty a WARN, one in a thousand an ERROR), writes the page, loads it and prints: the
command's time, the page's size, the time from opening the page to its title (the HTML and the
data read, the first picture drawn), the script's own part of that, and the time one redraw
takes after a zoom (the median of 9).
"""
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from browser import Browser  # noqa: E402


def write_files(directory, ranks, messages):
    random.seed(11)
    paths = []
    for rank in range(ranks):
        path = os.path.join(directory, f"rank-{rank}.log")
        elapsed = random.random()
        with open(path, "w") as f:
            for step in range(messages):
                elapsed += 0.002 + random.random() * 0.05
                roll = random.random()
                level = "ERROR" if roll < 0.001 else "WARN " if roll < 0.02 else "INFO "
                head = f"[{rank}/{ranks}][{level}][{elapsed:8.3f}][train] trainer (120)"
                f.write(head.ljust(55) + f"step {step} loss {random.random():.4f}\n")
        paths.append(path)
    return paths


def main():
    ranks = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with tempfile.TemporaryDirectory() as directory:
        paths = write_files(directory, ranks, messages)
        page = os.path.join(directory, "job.html")
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "quenz", "view", *paths, "-o", page], check=True,
                       stderr=subprocess.DEVNULL)
        command = time.perf_counter() - start
        size = os.path.getsize(page)
        with Browser() as browser:
            start = time.perf_counter()
            title = browser.open(page, timeout=600)
            opened = time.perf_counter() - start
            script = browser.evaluate("quenzView.renderMs")
            redraw = browser.evaluate("""(() => {
                const c = document.getElementById("canvas"), box = c.getBoundingClientRect();
                const times = [];
                for (let k = 0; k < 9; k++) {
                    const t = performance.now();
                    c.dispatchEvent(new WheelEvent("wheel", { deltaY: k % 2 ? 100 : -100,
                        clientX: box.left + box.width / 2, clientY: box.top + box.height / 2,
                        cancelable: true }));
                    times.push(performance.now() - t);
                }
                return times.sort((a, b) => a - b)[4]; })()""")
    print(f"{ranks} ranks x {messages} messages: {title}")
    print(f"  the view command         {command:8.2f} s")
    print(f"  the page                 {size / 1e6:8.1f} MB")
    print(f"  opened to its title      {opened:8.2f} s (the script's part: {script / 1000:.2f} s)")
    print(f"  one redraw after a zoom  {redraw:8.1f} ms")


if __name__ == "__main__":
    main()
