"""jarwick (script/bundle in a checkout): from an application's jars to a ready
application folder, and packages.

The modules are the steps, in the order a bundle takes them: options, jars
(and their manifests), modules (a modular program's), runtime, launcher, folder,
training. What differs between target platforms is in platforms/, one module per
target; the packages are in package/, one module per format."""

NAME = "jarwick"  # the command, and how its lines start
__version__ = "1.0.0"
