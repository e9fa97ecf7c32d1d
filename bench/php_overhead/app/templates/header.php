<!doctype html>
<html><head><title><?= htmlspecialchars($title) ?></title></head>
<body><h1><?= htmlspecialchars(strtoupper($title)) ?></h1><ul>
