"""Structural similarity: SSIM and MS-SSIM."""
