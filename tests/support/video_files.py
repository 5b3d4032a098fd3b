"""Video files made with PyAV from synthetic planes, for the tests of the command on videos."""

import subprocess

import av
import numpy as np

WIDTH, HEIGHT = 192, 176  # MS-SSIM fits on Y; not on the chroma planes of 4:2:0


def bits_of(pix_fmt):
    return 10 if "10" in pix_fmt else 8


def _chroma(pix_fmt, h, w):
    return (h, w) if "444" in pix_fmt else ((h + 1) // 2, (w + 1) // 2)


def synthetic(n, pix_fmt, seed=0, noise=0.0, size=(HEIGHT, WIDTH)):
    """n frames of (Y, U, V) planes: smooth moving patterns, plus Gaussian noise of this
    standard deviation (in 8-bit steps), at the bit depth of the pixel format."""
    bits = bits_of(pix_fmt)
    top = 2 ** bits - 1
    rng = np.random.default_rng(seed)
    h, w = size
    frames = []
    for t in range(n):
        planes = []
        for k, (ph, pw) in enumerate([(h, w), _chroma(pix_fmt, h, w), _chroma(pix_fmt, h, w)]):
            yy, xx = np.mgrid[0:ph, 0:pw]
            base = 0.5 + 0.4 * np.sin((xx + 3 * t) / (7.0 + k)) * np.cos((yy - 2 * t) / 11.0)
            a = base * top + rng.normal(0, noise * top / 255, (ph, pw))
            planes.append(np.clip(np.rint(a), 0, top).astype(np.uint16 if bits > 8 else np.uint8))
        frames.append(tuple(planes))
    return frames


def write_video(path, frames, pix_fmt, codec="ffv1", options=None):
    """Encode frames of (Y, U, V) planes into a video file."""
    h, w = frames[0][0].shape
    with av.open(str(path), "w") as c:
        s = c.add_stream(codec, rate=25)
        s.width, s.height, s.pix_fmt = w, h, pix_fmt
        s.options = options or {}
        for planes in frames:
            f = av.VideoFrame(w, h, pix_fmt)
            for plane, a in zip(f.planes, planes):
                buf = np.zeros((plane.height, plane.line_size // a.itemsize), a.dtype)
                buf[:, :a.shape[1]] = a
                plane.update(buf.astype(a.dtype.newbyteorder("<")).tobytes())
            for p in s.encode(f):
                c.mux(p)
        for p in s.encode():
            c.mux(p)
    return path


def noisy_pair(top, pix_fmt, frames, same, seed=3, noise=5):
    """A lossless 56x40 reference and a noisy lossless copy whose frame ``same`` is the
    reference's, sample for sample, written into the folder top: their paths."""
    ref = synthetic(frames, pix_fmt, size=(40, 56))
    dist = synthetic(frames, pix_fmt, seed=seed, noise=noise, size=(40, 56))
    dist[same] = ref[same]
    return (write_video(top / "ref.mkv", ref, pix_fmt),
            write_video(top / "dist.mkv", dist, pix_fmt))


# The frames of the reference of ladder_files.
FRAMES = 8


def ladder_files(top):
    """A lossless 192x176 reference of FRAMES frames at 25 per second, and encodes of it,
    written into the folder top: two noisy copies ("a", whose frame 2 is the reference's,
    and "b"), a shorter one of 3 frames and a longer one, one at 50 frames per second
    (which pairs by time only), one of another size, and a file that is no video. Their
    paths by name, "ref" the reference's."""
    ref = synthetic(FRAMES, "yuv420p")
    noisy = synthetic(FRAMES + 2, "yuv420p", seed=3, noise=6)
    noisy[2] = ref[2]
    paths = {"ref": write_video(top / "ref.mkv", ref, "yuv420p"),
             "a": write_video(top / "a.mkv", noisy[:FRAMES], "yuv420p"),
             "b": write_video(top / "b.mkv", synthetic(FRAMES, "yuv420p", seed=4, noise=15),
                              "yuv420p"),
             "short": write_video(top / "short.mkv", noisy[:3], "yuv420p"),
             "long": write_video(top / "long.mkv", noisy, "yuv420p"),
             "small": write_video(top / "small.mkv",
                                  synthetic(FRAMES, "yuv420p", size=(64, 96)), "yuv420p"),
             "bad": top / "bad.mkv", "fast": top / "fast.mkv"}
    paths["bad"].write_bytes(b"not a video at all" * 50)
    subprocess.run(["ffmpeg", "-v", "error", "-i", paths["a"], "-vf", "fps=50", "-c:v", "ffv1",
                    paths["fast"]], check=True, timeout=120)
    return paths
