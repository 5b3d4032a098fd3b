"""Structural similarity: SSIM and MS-SSIM.

``ssim`` and ``ms_ssim`` compare two images (or two batches of images) with Wang et al.'s
structural similarity and its multi-scale form. Both compute the map in "valid" mode, ask
for ``data_range`` whenever it cannot be told from the dtype, and give the same bits for
every thread count.
"""

from ._metrics import MSSSIMComponents, SSIMComponents, ms_ssim, ssim

__all__ = ["MSSSIMComponents", "SSIMComponents", "ms_ssim", "ssim"]
