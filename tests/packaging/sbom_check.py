#!/usr/bin/env python3
"""Checks a release folder: its SHA256SUMS, and that each package's SPDX SBOM names what the package holds.

  sbom_check.py FOLDER [--epoch E]

For SHA256SUMS: every other file of FOLDER is listed once, with its SHA-256. For each package (.deb, .ddeb,
.rpm, .tar.gz, .zip, -setup.exe, .msi) its <package>.spdx.json must be an SPDX 2.3 document that
  - describes Pellix, as the package file itself (its name and SHA-256), with the version in the file name;
  - lists exactly the regular files the package holds, each with its SHA-1 and SHA-256, and the package
    verification code of them; the files are read here without the tool that wrote the SBOM (the .rpm's
    from rpm's own file digests, the installer's from the ZIP beside it, which holds the same bundle, the
    MSI's as msiextract unpacks it);
  - for a Linux program package (not the -dbgsym one), names for every library that an ELF file in it needs
    (DT_NEEDED) a Debian package that holds that library, linked dynamically, at the version installed on
    this machine;
  - for a Windows package, carries the Node.js runtime at the version and SHA-512 pinned in
    packaging/windows/node_runtime.cmake, with its CPE, and its node.exe generated from it;
  - has no wall-clock time: its creation time is SOURCE_DATE_EPOCH (--epoch, or the environment's).
Exits 1 with every finding listed, else prints one line for each package checked.
"""
import argparse
import datetime
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_SUFFIXES = (".deb", ".ddeb", ".rpm", ".tar.gz", ".zip", "-setup.exe", ".msi")
WINDOWS_SUFFIXES = (".zip", "-setup.exe", ".msi")


def digests(data):
    return hashlib.sha1(data).hexdigest(), hashlib.sha256(data).hexdigest()


def tar_files(fileobj):
    files = {}
    with tarfile.open(fileobj=fileobj, mode="r:*") as archive:
        for member in archive:
            if member.isfile():
                files[os.path.normpath(member.name)] = digests(archive.extractfile(member).read())
    return files


def held_files(path):
    """{path inside the package: (sha1, sha256)} of the regular files PATH holds; sha1 None when the
    package format gives only the SHA-256."""
    name = os.path.basename(path)
    if name.endswith((".deb", ".ddeb")):
        return tar_files(io.BytesIO(subprocess.run(["dpkg-deb", "--fsys-tarfile", path], check=True,
                                                   capture_output=True).stdout))
    if name.endswith(".rpm"):
        # path size mtime digest mode owner group isconfig isdoc rdev symlink
        dump = subprocess.run(["rpm", "-qp", "--dump", path], check=True, capture_output=True, text=True).stdout
        files = {}
        for line in dump.splitlines():
            fields = line.split(" ")
            if int(fields[4], 8) & 0o170000 == 0o100000:
                files[os.path.normpath(fields[0].lstrip("/"))] = (None, fields[3])
        return files
    if name.endswith(".tar.gz"):
        with open(path, "rb") as data:
            return tar_files(data)
    if name.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {info.filename: digests(archive.read(info)) for info in archive.infolist() if not info.is_dir()}
    if name.endswith("-setup.exe"):
        # The installer's payload is the bundle that the ZIP holds.
        return held_files(path[:-len("-setup.exe")] + ".zip")
    if name.endswith(".msi"):
        # msiextract (msitools) names each file by its folder under the MSI's target folder.
        with tempfile.TemporaryDirectory() as unpacked:
            listing = subprocess.run(["msiextract", "-C", unpacked, path], check=True, capture_output=True,
                                     text=True).stdout
            files = {}
            for line in listing.splitlines():
                with open(os.path.join(unpacked, line), "rb") as data:
                    files[line] = digests(data.read())
            return files
    raise ValueError(name)


def pinned_node():
    with open(os.path.join(SOURCE_DIR, "packaging", "windows", "node_runtime.cmake")) as text:
        source = text.read()
    version = re.search(r"set\(PELLIX_NODE_WINDOWS_VERSION (\S+)\)", source).group(1)
    sha512 = re.search(r"set\(PELLIX_NODE_WINDOWS_SHA512\s+([0-9a-f]{128})\)", source).group(1)
    return version, sha512


def needed_sonames(data):
    with tempfile.NamedTemporaryFile() as elf:
        elf.write(data)
        elf.flush()
        output = subprocess.run(["readelf", "-d", "-W", elf.name], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", output)


def elf_files(path):
    """The bytes of each ELF file in the Linux package PATH."""
    name = os.path.basename(path)
    if name.endswith(".rpm"):
        stream = subprocess.run(["rpm2archive", "-n", "-"], stdin=open(path, "rb"), check=True,
                                capture_output=True).stdout
        fileobj = io.BytesIO(stream)
    elif name.endswith(".deb"):
        fileobj = io.BytesIO(subprocess.run(["dpkg-deb", "--fsys-tarfile", path], check=True,
                                            capture_output=True).stdout)
    else:
        fileobj = open(path, "rb")
    result = []
    with tarfile.open(fileobj=fileobj, mode="r:*") as archive:
        for member in archive:
            if member.isfile():
                data = archive.extractfile(member).read()
                if data.startswith(b"\x7fELF"):
                    result.append((member.name, data))
    return result


def check_package(path, epoch, problems):
    name = os.path.basename(path)

    def problem(text):
        problems.append(f"{name}: {text}")

    sbom_path = path + ".spdx.json"
    if not os.path.isfile(sbom_path):
        problem("no SBOM beside it")
        return
    with open(sbom_path, encoding="utf-8") as text:
        document = json.load(text)
    with open(path, "rb") as data:
        package_sha256 = hashlib.sha256(data.read()).hexdigest()

    for key, value in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT"),
                       ("name", name)):
        if document.get(key) != value:
            problem(f"{key} is {document.get(key)!r}, not {value!r}")
    if package_sha256 not in document.get("documentNamespace", ""):
        problem(f"documentNamespace {document.get('documentNamespace')!r} does not name the package's SHA-256")
    created = document.get("creationInfo", {}).get("created")
    if epoch is not None:
        wanted = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        if created != wanted:
            problem(f"created {created}, not the release's time {wanted}")

    elements = {}
    for element in document.get("packages", []) + document.get("files", []):
        if element["SPDXID"] in elements:
            problem(f"{element['SPDXID']} is given twice")
        elements[element["SPDXID"]] = element
    relationships = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                     for r in document.get("relationships", [])}
    for source, _, target in relationships:
        for end in (source, target):
            if end != "SPDXRef-DOCUMENT" and end not in elements:
                problem(f"a relationship names {end}, which the document does not hold")
    described = [target for source, kind, target in relationships if source == "SPDXRef-DOCUMENT" and kind == "DESCRIBES"]
    if len(described) != 1 or described[0] not in elements:
        problem(f"the document describes {described}, not one package")
        return
    pellix_id = described[0]
    pellix = elements[pellix_id]
    version = re.search(r"pellix(?:-dbgsym)?[-_](\d+\.\d+\.\d+)", name).group(1)
    if pellix.get("name") != "pellix" or pellix.get("versionInfo") != version:
        problem(f"describes {pellix.get('name')} {pellix.get('versionInfo')}, not pellix {version}")
    if pellix.get("packageFileName") != name:
        problem(f"packageFileName is {pellix.get('packageFileName')}")
    if {"algorithm": "SHA256", "checksumValue": package_sha256} not in pellix.get("checksums", []):
        problem("Pellix's SHA-256 in the SBOM is not the package's")

    # The files: exactly those the package holds, with their checksums, all contained in Pellix.
    listed = {}
    for element in document.get("files", []):
        sums = {c["algorithm"]: c["checksumValue"] for c in element.get("checksums", [])}
        listed[os.path.normpath(element["fileName"])] = (sums.get("SHA1"), sums.get("SHA256"))
        if (pellix_id, "CONTAINS", element["SPDXID"]) not in relationships:
            problem(f"Pellix does not contain {element['fileName']}")
    held = held_files(path)
    for missing in sorted(set(held) - set(listed)):
        problem(f"holds {missing}, which the SBOM does not name")
    for extra in sorted(set(listed) - set(held)):
        problem(f"the SBOM names {extra}, which the package does not hold")
    for file in sorted(set(held) & set(listed)):
        sha1, sha256 = held[file]
        if listed[file][1] != sha256 or (sha1 is not None and listed[file][0] != sha1):
            problem(f"the SBOM's checksums of {file} are not the file's")
    code = hashlib.sha1("".join(sorted(sha1 for sha1, _ in listed.values() if sha1)).encode()).hexdigest()
    if pellix.get("packageVerificationCode", {}).get("packageVerificationCodeValue") != code:
        problem("the package verification code is not that of the files listed")

    linked = {target for source, kind, target in relationships if source == pellix_id and kind == "DYNAMIC_LINK"}
    if name.endswith((".deb", ".rpm", ".tar.gz")):
        installed_files = {}
        for library_id in linked:
            library = elements[library_id]
            installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", library["name"]], capture_output=True,
                                       text=True).stdout
            if installed != library.get("versionInfo"):
                problem(f"{library['name']} is {library.get('versionInfo')} in the SBOM, {installed!r} on this machine")
            listing = subprocess.run(["dpkg-query", "-L", library["name"]], capture_output=True, text=True).stdout
            installed_files[library["name"]] = {os.path.basename(line) for line in listing.splitlines()}
        for elf_name, data in elf_files(path):
            for soname in needed_sonames(data):
                if not any(soname in names for names in installed_files.values()):
                    problem(f"{elf_name} needs {soname}, which no package the SBOM links names")
        if not linked:
            problem("names no library")
    if name.endswith(WINDOWS_SUFFIXES):
        version, sha512 = pinned_node()
        cpe = f"cpe:2.3:a:nodejs:node.js:{version}:*:*:*:*:*:*:*"
        nodes = [e for e in elements.values()
                 if any(r.get("referenceLocator") == cpe for r in e.get("externalRefs", []))]
        if len(nodes) != 1:
            problem(f"does not name Node.js {version} once by its CPE {cpe}")
        else:
            node = nodes[0]
            if node.get("versionInfo") != version:
                problem(f"Node.js is {node.get('versionInfo')}, not {version}")
            if {"algorithm": "SHA512", "checksumValue": sha512} not in node.get("checksums", []):
                problem("Node.js's SHA-512 is not the pinned one")
            if (pellix_id, "CONTAINS", node["SPDXID"]) not in relationships:
                problem("Pellix does not contain Node.js")
            generated = [source for source, kind, target in relationships
                         if kind == "GENERATED_FROM" and target == node["SPDXID"]]
            if [elements[g].get("fileName", "").split("/")[-1] for g in generated] != ["node.exe"]:
                problem("node.exe is not named as made from the Node.js package")
    print(f"sbom_check: {name}: {len(listed)} files, {len(elements) - len(listed) - 1} other packages")


def check_sums(folder, problems):
    path = os.path.join(folder, "SHA256SUMS")
    if not os.path.isfile(path):
        problems.append("SHA256SUMS: missing")
        return
    sums = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
            match = re.fullmatch(r"([0-9a-f]{64})  (\S+)\n", line)
            if not match:
                problems.append(f"SHA256SUMS: a line sha256sum cannot read: {line!r}")
                continue
            sums[match.group(2)] = match.group(1)
    present = {n for n in os.listdir(folder) if n != "SHA256SUMS" and os.path.isfile(os.path.join(folder, n))}
    for name in sorted(present - set(sums)):
        problems.append(f"SHA256SUMS: does not list {name}")
    for name in sorted(set(sums) - present):
        problems.append(f"SHA256SUMS: lists {name}, which is not in the folder")
    for name in sorted(present & set(sums)):
        with open(os.path.join(folder, name), "rb") as data:
            if hashlib.sha256(data.read()).hexdigest() != sums[name]:
                problems.append(f"SHA256SUMS: the SHA-256 of {name} is not the one listed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--epoch", type=int,
                        default=int(os.environ["SOURCE_DATE_EPOCH"]) if os.environ.get("SOURCE_DATE_EPOCH") else None)
    args = parser.parse_args()
    problems = []
    check_sums(args.folder, problems)
    packages = sorted(n for n in os.listdir(args.folder) if n.endswith(PACKAGE_SUFFIXES))
    if not packages:
        problems.append("no package in the folder")
    for name in packages:
        check_package(os.path.join(args.folder, name), args.epoch, problems)
    for problem in problems:
        print(f"sbom_check: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
