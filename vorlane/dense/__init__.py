"""Metrics of dense (pixel-grid) images."""
