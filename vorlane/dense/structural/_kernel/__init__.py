"""The compiled core of the structural similarity metrics."""
