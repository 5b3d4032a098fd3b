"""vorlane: image-quality metrics."""
