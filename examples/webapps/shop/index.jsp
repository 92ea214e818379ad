<html><body>
<h1>The shop</h1>
<p>This page lies under webapps/shop and was served by a demo runner through
the module: *.jsp is mapped to the runners in the shop's WEB-INF/web.xml.</p>
</body></html>
