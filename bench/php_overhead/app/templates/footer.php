</ul><p><?= count($items) ?> items, rendered <?= date('c', 1700000000) ?></p></body></html>
