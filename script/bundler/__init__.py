"""script/bundle: from an application's jars to a ready application folder.

The modules are the steps, in the order a bundle takes them: options, jars
(and their manifests), modules (a modular program's), runtime, launcher, folder,
training. What differs between target platforms is in platforms/, one module per
target; the packages are in package/, one module per format."""
__version__ = "0.1.0"
